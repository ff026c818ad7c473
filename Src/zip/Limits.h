#pragma once
// Bounds on what unpacking may produce. A gzip or zlib stream, or an archive,
// from a peer can expand a thousandfold, so every unpacking routine stops
// with an error as soon as its output would pass its bound, never with a
// silent cut. These are not configuration settings; the public operations
// use them as they stand, and only tests pass smaller values to the internal
// operations (zip/internal/).
#include <cstdint>

namespace zvZip {

// Unpacking a zlib or gzip stream into memory: the whole result is held at
// once. Passing it throws w32_exception 27.
constexpr std::uint64_t kMaxDecompressToMemoryBytes = 256ULL * 1024 * 1024;
// Unpacking a zlib or gzip stream into a file. Passing it throws
// w32_exception 27.
constexpr std::uint64_t kMaxDecompressToFileBytes = 4ULL * 1024 * 1024 * 1024;

// Extracting an archive into a folder: the number of files and folders one
// archive makes (every folder an entry name creates on the way counts, and
// an entry that makes nothing new counts once), and the bytes written for all
// its files together, counted as they are written (what the archive claims
// is not trusted). Passing either ends the extraction as a broken archive
// (-1).
constexpr std::uint64_t kMaxExtractEntries = 100000;
constexpr std::uint64_t kMaxExtractBytes = 4ULL * 1024 * 1024 * 1024;

// The error code of an output that would pass its bound.
constexpr unsigned long kErrorTooLarge = 27;

}  // namespace zvZip
