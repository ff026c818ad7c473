#include "zip/Compression.h"

#include "zip/internal/FilterOperations.h"

namespace zvZip {

namespace {

using detail::Filter;
using detail::kNoOutputLimit;

const char* Chars(const BYTE* data) {
    return reinterpret_cast<const char*>(data);
}

const char* Chars(const ByteVector_t& data) {
    return reinterpret_cast<const char*>(data.data());
}

}  // namespace

// Each operation hands the generic operation its own signature and line, so
// that a failure names the operation that was called.

ByteVector_t Compress::ZipData(const BYTE* data, std::size_t size) {
    return detail::ApplyFilterToData(Filter::ZlibCompressor, Chars(data), size, __PRETTY_FUNCTION__,
                                     __LINE__, kNoOutputLimit);
}

ByteVector_t Compress::ZipData(const char* data, std::size_t size) {
    return detail::ApplyFilterToData(Filter::ZlibCompressor, data, size, __PRETTY_FUNCTION__,
                                     __LINE__, kNoOutputLimit);
}

ByteVector_t Compress::ZipData(const ByteVector_t& data) {
    return detail::ApplyFilterToData(Filter::ZlibCompressor, Chars(data), data.size(),
                                     __PRETTY_FUNCTION__, __LINE__, kNoOutputLimit);
}

ByteVector_t Compress::GZipData(const BYTE* data, std::size_t size) {
    return detail::ApplyFilterToData(Filter::GzipCompressor, Chars(data), size, __PRETTY_FUNCTION__,
                                     __LINE__, kNoOutputLimit);
}

ByteVector_t Compress::GZipData(const char* data, std::size_t size) {
    return detail::ApplyFilterToData(Filter::GzipCompressor, data, size, __PRETTY_FUNCTION__,
                                     __LINE__, kNoOutputLimit);
}

ByteVector_t Compress::GZipData(const ByteVector_t& data) {
    return detail::ApplyFilterToData(Filter::GzipCompressor, Chars(data), data.size(),
                                     __PRETTY_FUNCTION__, __LINE__, kNoOutputLimit);
}

void Compress::GZipData(const BYTE* data, std::size_t size, const ChunkSink_t& sink) {
    detail::ApplyFilterToSink(Filter::GzipCompressor, Chars(data), size, sink, __PRETTY_FUNCTION__,
                              __LINE__, kNoOutputLimit);
}

ByteVector_t Compress::ZipFileData(const utf_string& path) {
    return detail::ApplyFilterToFileData(Filter::ZlibCompressor, path, __PRETTY_FUNCTION__,
                                         __LINE__, kNoOutputLimit);
}

ByteVector_t Compress::GZipFileData(const utf_string& path) {
    return detail::ApplyFilterToFileData(Filter::GzipCompressor, path, __PRETTY_FUNCTION__,
                                         __LINE__, kNoOutputLimit);
}

DWORD Compress::ZipFile(const utf_string& inFile, const utf_string& outFile) {
    return detail::ApplyFilterToFile(Filter::ZlibCompressor, inFile, outFile, __PRETTY_FUNCTION__,
                                     __LINE__, kNoOutputLimit);
}

DWORD Compress::GZipFile(const utf_string& inFile, const utf_string& outFile) {
    return detail::ApplyFilterToFile(Filter::GzipCompressor, inFile, outFile, __PRETTY_FUNCTION__,
                                     __LINE__, kNoOutputLimit);
}

ByteVector_t Decompress::UnZipData(const BYTE* data, std::size_t size) {
    return detail::ApplyFilterToData(Filter::ZlibDecompressor, Chars(data), size,
                                     __PRETTY_FUNCTION__, __LINE__, kMaxDecompressToMemoryBytes);
}

ByteVector_t Decompress::UnZipData(const char* data, std::size_t size) {
    return detail::ApplyFilterToData(Filter::ZlibDecompressor, data, size, __PRETTY_FUNCTION__,
                                     __LINE__, kMaxDecompressToMemoryBytes);
}

ByteVector_t Decompress::UnZipData(const ByteVector_t& data) {
    return detail::ApplyFilterToData(Filter::ZlibDecompressor, Chars(data), data.size(),
                                     __PRETTY_FUNCTION__, __LINE__, kMaxDecompressToMemoryBytes);
}

ByteVector_t Decompress::GunZipData(const BYTE* data, std::size_t size) {
    return detail::ApplyFilterToData(Filter::GzipDecompressor, Chars(data), size,
                                     __PRETTY_FUNCTION__, __LINE__, kMaxDecompressToMemoryBytes);
}

ByteVector_t Decompress::GunZipData(const char* data, std::size_t size) {
    return detail::ApplyFilterToData(Filter::GzipDecompressor, data, size, __PRETTY_FUNCTION__,
                                     __LINE__, kMaxDecompressToMemoryBytes);
}

ByteVector_t Decompress::GunZipData(const ByteVector_t& data, std::uint64_t maxOutputBytes) {
    return detail::ApplyFilterToData(Filter::GzipDecompressor, Chars(data), data.size(),
                                     __PRETTY_FUNCTION__, __LINE__, maxOutputBytes);
}

void Decompress::GunZipData(const BYTE* data, std::size_t size, const ChunkSink_t& sink,
                            std::uint64_t maxOutputBytes) {
    detail::ApplyFilterToSink(Filter::GzipDecompressor, Chars(data), size, sink,
                              __PRETTY_FUNCTION__, __LINE__, maxOutputBytes);
}

ByteVector_t Decompress::UnZipFileData(const utf_string& path) {
    return detail::ApplyFilterToFileData(Filter::ZlibDecompressor, path, __PRETTY_FUNCTION__,
                                         __LINE__, kMaxDecompressToMemoryBytes);
}

ByteVector_t Decompress::GunZipFileData(const utf_string& path) {
    return detail::ApplyFilterToFileData(Filter::GzipDecompressor, path, __PRETTY_FUNCTION__,
                                         __LINE__, kMaxDecompressToMemoryBytes);
}

DWORD Decompress::UnZipFile(const utf_string& inFile, const utf_string& outFile) {
    return detail::ApplyFilterToFile(Filter::ZlibDecompressor, inFile, outFile, __PRETTY_FUNCTION__,
                                     __LINE__, kMaxDecompressToFileBytes);
}

DWORD Decompress::GunZipFile(const utf_string& inFile, const utf_string& outFile,
                             std::uint64_t maxOutputBytes) {
    return detail::ApplyFilterToFile(Filter::GzipDecompressor, inFile, outFile, __PRETTY_FUNCTION__,
                                     __LINE__, maxOutputBytes);
}

}  // namespace zvZip
