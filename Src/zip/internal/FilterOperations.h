#pragma once
// The three generic operations behind every public operation of Compress
// and Decompress. Each runs one of four filters (Boost's zlib filters, Boost's
// gzip compressor, and GzipMembersDecompressor, which also accepts zero
// padding after the last member) and reports a failure as
// w32_exception: "[" + caller + ":" + line + "] - Exception caught: " and the
// guard's text, with the guard's code (2 for a missing input, 9 for a stream
// that is not a complete and valid one of the expected format). Output that
// would pass `maxOutputBytes` throws code 27 with LimitExceededText.
//
// Internal to the library: the public operations pass the bounds of
// zip/Limits.h; tests pass smaller ones here.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/base/types.h"
#include "zip/Compression.h"

namespace zvZip {
namespace detail {

enum class Filter { ZlibCompressor, GzipCompressor, ZlibDecompressor, GzipDecompressor };

// Compressing has no bound of its own: its output follows its input.
constexpr std::uint64_t kNoOutputLimit = std::numeric_limits<std::uint64_t>::max();

// Memory to memory.
ByteVector_t ApplyFilterToData(Filter filter, const char* data, std::size_t size,
                               const char* caller, int line, std::uint64_t maxOutputBytes);
// Memory to a sink, which gets the output in pieces as it is made.
void ApplyFilterToSink(Filter filter, const char* data, std::size_t size, const ChunkSink_t& sink,
                       const char* caller, int line, std::uint64_t maxOutputBytes);
// The whole content of a file into memory. A missing file fails with code 2
// ("File not found [" + path + "]").
ByteVector_t ApplyFilterToFileData(Filter filter, const utf_string& path, const char* caller,
                                   int line, std::uint64_t maxOutputBytes);
// One file into another; returns 0. A missing input fails with code 2 before
// anything is created. The output is written to a temporary file in its
// folder and renamed over the output path only when the whole stream was
// good, so a failure leaves the output path as it was.
DWORD ApplyFilterToFile(Filter filter, const utf_string& inFile, const utf_string& outFile,
                        const char* caller, int line, std::uint64_t maxOutputBytes);

}  // namespace detail
}  // namespace zvZip
