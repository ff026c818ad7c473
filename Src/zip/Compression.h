#pragma once
// zlib streams (RFC 1950) and gzip streams (RFC 1952) made from bytes or a
// file and turned back, in memory, from a file into memory, and from one
// file into another. In the names, Zip and UnZip stand for zlib streams,
// GZip and GunZip for gzip; none of these read or write ZIP archives
// (ZipFile.h, UnzipFile.h).
//
// Streams are written with deflate at zlib's default level, a 15-bit window
// and memory level 8; a zlib stream starts 78 9C, a gzip stream with the ten
// bytes 1F 8B 08 00 00 00 00 00 00 FF (no name, no time).
//
// Every failure is logged at warning level and thrown as w32_exception: the
// text "[" + operation + ":" + line + "] - Exception caught: " and the
// error, the code of the error (2 for a missing input file, 9 for a stream
// that is cut short, corrupt or of the other format; an input that cannot be
// opened or an output that cannot be written gives the system's error
// number). Unpacking stops at the bounds of Limits.h: output that would pass
// one throws code 27 with the text
// "unpacked data exceeds the limit of [" + bound + "] bytes".
//
// The file-to-file operations write into a temporary file in the output's
// folder and rename it over the output only on success: a failed call
// leaves the output path as it was and no temporary file behind.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/base/types.h"
#include "zip/Limits.h"

namespace zvZip {

using ByteVector_t = std::vector<unsigned char>;
// Takes the output of a stream as it is made, one piece at a time.
using ChunkSink_t = std::function<void(const BYTE* data, std::size_t size)>;

class Compress {
public:
    // The zlib stream of the bytes.
    static ByteVector_t ZipData(const BYTE* data, std::size_t size);
    static ByteVector_t ZipData(const char* data, std::size_t size);
    static ByteVector_t ZipData(const ByteVector_t& data);
    // The gzip stream of the bytes.
    static ByteVector_t GZipData(const BYTE* data, std::size_t size);
    static ByteVector_t GZipData(const char* data, std::size_t size);
    static ByteVector_t GZipData(const ByteVector_t& data);
    // The same gzip stream handed to the sink in pieces as it is made, so
    // that a large input never needs a whole packed copy beside it. A sink
    // that throws ends the stream with the failure of the operation.
    static void GZipData(const BYTE* data, std::size_t size, const ChunkSink_t& sink);
    // The zlib or gzip stream of the file's content.
    static ByteVector_t ZipFileData(const utf_string& path);
    static ByteVector_t GZipFileData(const utf_string& path);
    // Writes the zlib or gzip stream of the input file into the output file;
    // returns 0.
    static DWORD ZipFile(const utf_string& inFile, const utf_string& outFile);
    static DWORD GZipFile(const utf_string& inFile, const utf_string& outFile);
};

class Decompress {
public:
    // The unpacked bytes of one complete zlib stream.
    static ByteVector_t UnZipData(const BYTE* data, std::size_t size);
    static ByteVector_t UnZipData(const char* data, std::size_t size);
    static ByteVector_t UnZipData(const ByteVector_t& data);
    // The unpacked bytes of a complete gzip stream. The data layer passes
    // its own bound to the byte-vector form.
    static ByteVector_t GunZipData(const BYTE* data, std::size_t size);
    static ByteVector_t GunZipData(const char* data, std::size_t size);
    static ByteVector_t GunZipData(const ByteVector_t& data,
                                   std::uint64_t maxOutputBytes = kMaxDecompressToMemoryBytes);
    // The same, the unpacked bytes given to the sink in pieces as they are
    // made (a caller that keeps them in a form of its own holds no second
    // whole copy); the sink may have had part of them before a failure.
    static void GunZipData(const BYTE* data, std::size_t size, const ChunkSink_t& sink,
                           std::uint64_t maxOutputBytes);
    // The unpacked content of a file holding a zlib or gzip stream.
    static ByteVector_t UnZipFileData(const utf_string& path);
    static ByteVector_t GunZipFileData(const utf_string& path);
    // Unpacks the input file into the output file (created, or replaced as
    // a whole); returns 0.
    static DWORD UnZipFile(const utf_string& inFile, const utf_string& outFile);
    static DWORD GunZipFile(const utf_string& inFile, const utf_string& outFile,
                            std::uint64_t maxOutputBytes = kMaxDecompressToFileBytes);
};

// The text of a failure for passing the bound.
utf_string LimitExceededText(std::uint64_t maxOutputBytes);

}  // namespace zvZip
