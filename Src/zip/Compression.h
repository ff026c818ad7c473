#pragma once
// Gzip streams (RFC 1952) made from bytes and unpacked into memory or into a
// file. Every failure is logged at warning level and thrown as
// w32_exception: the text "[" + operation + ":" + line + "] - Exception
// caught: " and the error, the code of the error (2 for a missing input file,
// 9 for a stream that is not valid gzip). Output that would pass the
// caller's bound throws code 27 with the text
// "unpacked data exceeds the limit of [" + bound + "] bytes".
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/types.h"
#include "zip/Limits.h"

namespace zvZip {

using ByteVector_t = std::vector<unsigned char>;

class Compress {
public:
    // One gzip stream of the bytes: deflate at zlib's default level, a
    // ten-byte header without name or time, the CRC-32 and length trailer.
    static ByteVector_t GZipData(const BYTE* data, std::size_t size);
};

class Decompress {
public:
    // The unpacked bytes of one complete gzip stream.
    static ByteVector_t GunZipData(const ByteVector_t& data,
                                   std::uint64_t maxOutputBytes = kMaxDecompressToMemoryBytes);
    // Unpacks the gzip file into the output file (created, or truncated when
    // it exists); returns 0. A missing input fails before the output is
    // touched. A failure part-way leaves what was written in the output.
    static DWORD GunZipFile(const utf_string& inFile, const utf_string& outFile,
                            std::uint64_t maxOutputBytes = kMaxDecompressToFileBytes);
};

// The text of a failure for passing the bound.
utf_string LimitExceededText(std::uint64_t maxOutputBytes);

}  // namespace zvZip
