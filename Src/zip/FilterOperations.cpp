#include "zip/internal/FilterOperations.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filter/zlib.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>
#include <functional>

#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/PendingFile.h"
#include "core/host/UniqueFd.h"
#include "core/logging/logsite.h"
#include "zip/internal/GzipMembers.h"

namespace zvZip {

utf_string LimitExceededText(std::uint64_t maxOutputBytes) {
    return "unpacked data exceeds the limit of [" + std::to_string(maxOutputBytes) + "] bytes";
}

namespace detail {

namespace {

namespace io = boost::iostreams;

// The filters move data through buffers of this size, and the file forms
// write in chunks of it.
constexpr std::size_t kChunkBytes = 4096;

using CharSink_t = std::function<void(const char* data, std::size_t size)>;

// Deflate at zlib's default level (6) with a 15-bit window, memory level 8
// and the default strategy; the header and trailer of the format are
// written and required.
io::zlib_params DeflateParams() {
    io::zlib_params params(io::zlib::default_compression);
    params.method = io::zlib::deflated;
    params.window_bits = io::zlib::default_window_bits;
    params.mem_level = io::zlib::default_mem_level;
    params.strategy = io::zlib::default_strategy;
    return params;
}

void PushFilter(io::filtering_istreambuf& chain, Filter filter) {
    switch (filter) {
        case Filter::ZlibCompressor:
            chain.push(io::zlib_compressor(DeflateParams(), kChunkBytes));
            return;
        case Filter::GzipCompressor: {
            const io::zlib_params deflate = DeflateParams();
            // No name, no comment, modification time 0.
            chain.push(io::gzip_compressor(
                io::gzip_params(deflate.level, deflate.method, deflate.window_bits,
                                deflate.mem_level, deflate.strategy, "", "", 0),
                kChunkBytes));
            return;
        }
        case Filter::ZlibDecompressor:
            chain.push(io::zlib_decompressor(io::zlib::default_window_bits, kChunkBytes));
            return;
        case Filter::GzipDecompressor:
            // Boost's gzip filter would take zero padding after the last
            // member for the start of another one, and fail.
            chain.push(GzipMembersDecompressor(kChunkBytes), kChunkBytes);
            return;
    }
    throw w32_exception("unknown filter", ZV_EINVAL);
}

// Pulls the filtered bytes out in chunks and hands each to the sink. The
// filter raises a stream that is cut short or corrupt while it is read, so
// the end of the loop means a complete stream.
void Drain(io::filtering_istreambuf& filtered, const CharSink_t& sink) {
    char chunk[kChunkBytes];
    for (;;) {
        const std::streamsize got = filtered.sgetn(chunk, sizeof chunk);
        if (got <= 0) break;
        sink(chunk, static_cast<std::size_t>(got));
    }
}

// Counts the output against the bound; `exceeded` tells the failure report
// that the bound, not the stream, stopped the work.
class OutputBound {
public:
    explicit OutputBound(std::uint64_t limit) : m_limit(limit) {}

    // Throws before the chunk that would pass the bound is used.
    void Add(std::size_t bytes) {
        if (bytes > m_limit - m_total) {
            m_exceeded = true;
            throw w32_exception(LimitExceededText(m_limit), kErrorTooLarge);
        }
        m_total += bytes;
    }
    bool exceeded() const { return m_exceeded; }

private:
    std::uint64_t m_limit;
    std::uint64_t m_total = 0;
    bool m_exceeded = false;
};

// The errno of a failed call, 5 (input/output error) when it left none.
DWORD LastError() {
    return errno != 0 ? static_cast<DWORD>(errno) : ZV_EIO;
}

utf_string CaughtText(const se_exception_initializer& guard, const char* caller, int line) {
    return utf_string("[") + caller + ":" + std::to_string(line) + "]" +
           " - Exception caught: " + guard.GetErrorText();
}

// The failure as the caller sees it: the bound's own text when the bound
// stopped the work, otherwise the caught text with the guard's code.
[[noreturn]] void Raise(const se_exception_initializer& guard, const utf_string& text,
                        const OutputBound& bound, std::uint64_t limit) {
    if (bound.exceeded()) throw w32_exception(LimitExceededText(limit), kErrorTooLarge);
    throw w32_exception(text, guard.GetErrorCode(0));
}

void RequireInputFile(const utf_string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return;
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
        throw w32_exception("File not found [" + path + "]", 2);
    }
    throw w32_exception("cannot read the status of [" + path + "]", static_cast<DWORD>(error));
}

ywCore::UniqueFd OpenInput(const utf_string& path) {
    ywCore::UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) throw w32_exception("cannot open [" + path + "]", LastError());
    return input;
}

// The input file as a source of the filter chain. A failed read is thrown,
// so that it can never pass for the end of the file.
class FileSource {
public:
    using char_type = char;
    using category = io::source_tag;

    FileSource(int fd, const utf_string& path) : m_fd(fd), m_path(path) {}

    std::streamsize read(char* data, std::streamsize size) {
        for (;;) {
            const ssize_t got = ::read(m_fd, data, static_cast<std::size_t>(size));
            if (got > 0) return got;
            if (got == 0) return -1;
            if (errno != EINTR) throw w32_exception("reading [" + m_path + "] failed", LastError());
        }
    }

private:
    int m_fd;
    utf_string m_path;
};

}  // namespace

ByteVector_t ApplyFilterToData(Filter filter, const char* data, std::size_t size,
                               const char* caller, int line, std::uint64_t maxOutputBytes) {
    ByteVector_t result;
    ApplyFilterToSink(
        filter, data, size,
        [&result](const BYTE* chunk, std::size_t n) {
            result.insert(result.end(), chunk, chunk + n);
        },
        caller, line, maxOutputBytes);
    return result;
}

void ApplyFilterToSink(Filter filter, const char* data, std::size_t size, const ChunkSink_t& sink,
                       const char* caller, int line, std::uint64_t maxOutputBytes) {
    se_exception_initializer guard;
    OutputBound bound(maxOutputBytes);
    try {
        io::filtering_istreambuf filtered;
        PushFilter(filtered, filter);
        // An empty buffer may come without storage; the source needs some.
        static const char kNothing = 0;
        filtered.push(io::array_source(size == 0 ? &kNothing : data, size));
        Drain(filtered, [&](const char* chunk, std::size_t n) {
            bound.Add(n);
            sink(reinterpret_cast<const BYTE*>(chunk), n);
        });
        return;
    }
    YW_GUARD_CATCH(guard)
    const utf_string text = CaughtText(guard, caller, line);
    YW_LOG_WARN << text;
    Raise(guard, text, bound, maxOutputBytes);
}

ByteVector_t ApplyFilterToFileData(Filter filter, const utf_string& path, const char* caller,
                                   int line, std::uint64_t maxOutputBytes) {
    se_exception_initializer guard;
    OutputBound bound(maxOutputBytes);
    try {
        RequireInputFile(path);
        const ywCore::UniqueFd input = OpenInput(path);
        io::filtering_istreambuf filtered;
        PushFilter(filtered, filter);
        filtered.push(FileSource(input.get(), path));
        ByteVector_t result;
        Drain(filtered, [&](const char* chunk, std::size_t n) {
            bound.Add(n);
            result.insert(result.end(), chunk, chunk + n);
        });
        return result;
    }
    YW_GUARD_CATCH(guard)
    const utf_string text = CaughtText(guard, caller, line);
    YW_LOG_WARN << text;
    Raise(guard, text, bound, maxOutputBytes);
}

DWORD ApplyFilterToFile(Filter filter, const utf_string& inFile, const utf_string& outFile,
                        const char* caller, int line, std::uint64_t maxOutputBytes) {
    se_exception_initializer guard;
    OutputBound bound(maxOutputBytes);
    try {
        RequireInputFile(inFile);
        const ywCore::UniqueFd input = OpenInput(inFile);
        io::filtering_istreambuf filtered;
        PushFilter(filtered, filter);
        filtered.push(FileSource(input.get(), inFile));

        // The output path changes only by the final rename; until then the
        // bytes go to a temporary file that a failure removes.
        ywCore::PendingFile output;
        utf_string error;
        if (const DWORD result = output.Create(outFile, 0666, error)) {
            throw w32_exception(error, result);
        }
        Drain(filtered, [&](const char* chunk, std::size_t n) {
            bound.Add(n);
            if (const DWORD result = output.Write(chunk, n, error)) {
                throw w32_exception(error, result);
            }
        });
        if (const DWORD result = output.Commit(false, error)) throw w32_exception(error, result);
        return 0;
    }
    YW_GUARD_CATCH(guard)
    const utf_string text = CaughtText(guard, caller, line);
    YW_LOG_WARN << text;
    Raise(guard, text, bound, maxOutputBytes);
}

}  // namespace detail
}  // namespace zvZip
