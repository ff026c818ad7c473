#include "zip/Compression.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>
#include <functional>

#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/InputFile.h"
#include "core/host/UniqueFd.h"
#include "core/logging/logsite.h"

namespace zvZip {

namespace {

namespace io = boost::iostreams;

constexpr std::size_t kChunkBytes = 4096;

using ChunkSink_t = std::function<void(const char* data, std::size_t size)>;

// Pulls the filtered bytes out in chunks and hands each to the sink.
void Drain(io::filtering_istreambuf& filtered, const ChunkSink_t& sink) {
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

// Reports a failure caught by the guard of a public operation, naming that
// operation and the line of its call, and throws it on.
[[noreturn]] void ThrowCaught(const se_exception_initializer& guard, const char* caller, int line,
                              const OutputBound* bound, std::uint64_t limit) {
    const utf_string text = utf_string("[") + caller + ":" + std::to_string(line) + "]" +
                            " - Exception caught: " + guard.GetErrorText();
    YW_LOG_WARN << text;
    if (bound && bound->exceeded()) throw w32_exception(LimitExceededText(limit), kErrorTooLarge);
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

void WriteAll(int fd, const char* data, std::size_t size, const utf_string& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw w32_exception("write to [" + path + "] failed", static_cast<DWORD>(errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

utf_string LimitExceededText(std::uint64_t maxOutputBytes) {
    return "unpacked data exceeds the limit of [" + std::to_string(maxOutputBytes) + "] bytes";
}

ByteVector_t Compress::GZipData(const BYTE* data, std::size_t size) {
    se_exception_initializer guard;
    try {
        ByteVector_t result;
        io::filtering_istreambuf filtered;
        filtered.push(io::gzip_compressor());
        filtered.push(io::array_source(reinterpret_cast<const char*>(data), size));
        Drain(filtered, [&](const char* chunk, std::size_t n) {
            result.insert(result.end(), chunk, chunk + n);
        });
        return result;
    }
    YW_GUARD_CATCH(guard)
    ThrowCaught(guard, __PRETTY_FUNCTION__, __LINE__, nullptr, 0);
}

ByteVector_t Decompress::GunZipData(const ByteVector_t& data, std::uint64_t maxOutputBytes) {
    se_exception_initializer guard;
    OutputBound bound(maxOutputBytes);
    try {
        ByteVector_t result;
        io::filtering_istreambuf filtered;
        filtered.push(io::gzip_decompressor());
        filtered.push(io::array_source(reinterpret_cast<const char*>(data.data()), data.size()));
        Drain(filtered, [&](const char* chunk, std::size_t n) {
            bound.Add(n);
            result.insert(result.end(), chunk, chunk + n);
        });
        return result;
    }
    YW_GUARD_CATCH(guard)
    ThrowCaught(guard, __PRETTY_FUNCTION__, __LINE__, &bound, maxOutputBytes);
}

DWORD Decompress::GunZipFile(const utf_string& inFile, const utf_string& outFile,
                             std::uint64_t maxOutputBytes) {
    se_exception_initializer guard;
    OutputBound bound(maxOutputBytes);
    try {
        RequireInputFile(inFile);
        ywCore::InputFile input(inFile);
        if (!input.is_open()) {
            throw w32_exception("cannot open [" + inFile + "]", static_cast<DWORD>(errno));
        }
        io::filtering_istreambuf filtered;
        filtered.push(io::gzip_decompressor());
        filtered.push(static_cast<std::istream&>(input));

        ywCore::UniqueFd output(
            ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!output) {
            throw w32_exception("cannot open [" + outFile + "]", static_cast<DWORD>(errno));
        }
        Drain(filtered, [&](const char* chunk, std::size_t n) {
            bound.Add(n);
            WriteAll(output.get(), chunk, n, outFile);
        });
        if (output.close() != 0) {
            throw w32_exception("closing [" + outFile + "] failed", static_cast<DWORD>(errno));
        }
        return 0;
    }
    YW_GUARD_CATCH(guard)
    ThrowCaught(guard, __PRETTY_FUNCTION__, __LINE__, &bound, maxOutputBytes);
}

}  // namespace zvZip
