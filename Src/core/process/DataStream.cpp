#include "core/process/DataStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <istream>

namespace ywCore {

namespace {
constexpr DWORD kOk = 0;
constexpr DWORD kIoError = 5;
constexpr DWORD kNotOpen = 9;
constexpr DWORD kExists = 17;
constexpr DWORD kBadOrigin = 22;
constexpr DWORD kOpenFailed = 77;
}  // namespace

// A byte stream over a descriptor that this object owns (the buffer closes
// it); a stream without a buffer stands for a failed open.
class CDataStream::Stream {
public:
    Stream(int fd, std::ios_base::openmode mode) : io(nullptr) {
        if (fd >= 0) {
            buf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, mode);
            if (!buf->is_open()) {
                ::close(fd);
                buf.reset();
            }
        }
        io.rdbuf(buf.get());
        if (!buf) io.setstate(std::ios_base::failbit);
    }

    bool is_open() const { return buf && buf->is_open(); }

    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf;
    std::iostream io;
};

CDataStream::CDataStream() = default;

CDataStream::~CDataStream() {
    Flush();
    Close();
    m_stream.reset();
}

bool CDataStream::IsOpen() const {
    return m_stream && m_stream->is_open();
}

DWORD CDataStream::Open(const char* path, bool create, int /*share*/, int /*flags*/) {
    if (IsOpen()) return kNotOpen;
    std::ios_base::openmode mode;
    int fd = -1;
    if (create) {
        // A new file only: an existing entry, a planted link included, is
        // refused rather than followed or truncated.
        mode =
            std::ios_base::in | std::ios_base::out | std::ios_base::trunc | std::ios_base::binary;
        if (path) {
            fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno == EEXIST) return kExists;
        }
    } else {
        mode = std::ios_base::in | std::ios_base::binary;
        if (path) fd = ::open(path, O_RDONLY | O_CLOEXEC);
    }
    m_stream = std::make_unique<Stream>(fd, mode);
    if (m_stream->is_open() && !m_stream->io.fail()) return kOk;
    return kOpenFailed;
}

DWORD CDataStream::OpenExisting(const char* path) {
    if (IsOpen()) return kNotOpen;
    const int fd = path ? ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC) : -1;
    m_stream = std::make_unique<Stream>(
        fd, std::ios_base::in | std::ios_base::out | std::ios_base::binary);
    if (m_stream->is_open() && !m_stream->io.fail()) return kOk;
    return kOpenFailed;
}

DWORD CDataStream::Read(void* buffer, std::size_t length, std::size_t& bytes_read) {
    if (!IsOpen()) return kNotOpen;
    std::iostream& io = m_stream->io;
    io.read(static_cast<char*>(buffer), static_cast<std::streamsize>(length));
    if (io.bad()) return kIoError;
    if (io.fail()) {
        // The end of the file came first: report what was read.
        bytes_read = static_cast<std::size_t>(io.gcount());
        io.clear();
        return kOk;
    }
    bytes_read = length;
    return kOk;
}

DWORD CDataStream::Read(void* buffer, std::size_t length) {
    if (!IsOpen()) return kNotOpen;
    std::iostream& io = m_stream->io;
    io.read(static_cast<char*>(buffer), static_cast<std::streamsize>(length));
    return io.fail() ? kIoError : kOk;
}

DWORD CDataStream::Write(const void* buffer, std::size_t length, std::size_t* bytes_written) {
    if (!IsOpen()) return kNotOpen;
    std::iostream& io = m_stream->io;
    io.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
    if (io.fail()) return kIoError;
    if (bytes_written) *bytes_written = length;
    return kOk;
}

// A failed stream (a write the disk refused, say) answers every position
// question with -1; that is an input/output error, not a position.
DWORD CDataStream::GetSize(std::uint64_t& size) {
    if (!IsOpen()) return kNotOpen;
    std::iostream& io = m_stream->io;
    const std::streampos position = io.tellg();
    if (position == std::streampos(-1)) return kIoError;
    io.seekg(0, std::ios_base::end);
    const std::streampos end = io.tellg();
    io.seekg(position, std::ios_base::beg);
    if (end == std::streampos(-1) || io.fail()) return kIoError;
    size = static_cast<std::uint64_t>(static_cast<std::streamoff>(end));
    return kOk;
}

DWORD CDataStream::GetPosition(std::uint64_t& position) {
    if (!IsOpen()) return kNotOpen;
    const std::streampos current = m_stream->io.tellg();
    if (current == std::streampos(-1)) return kIoError;
    position = static_cast<std::uint64_t>(static_cast<std::streamoff>(current));
    return kOk;
}

DWORD CDataStream::Seek(std::int64_t offset, int origin) {
    if (!IsOpen()) return kNotOpen;
    std::ios_base::seekdir dir;
    switch (origin) {
        case 0:
            dir = std::ios_base::cur;
            break;
        case 1:
            dir = std::ios_base::beg;
            break;
        case 2:
            dir = std::ios_base::end;
            break;
        default:
            return kBadOrigin;
    }
    // Reading and writing share one file position, so one move sets both; a
    // second relative move would go twice the distance.
    m_stream->io.seekg(static_cast<std::streamoff>(offset), dir);
    return kOk;
}

DWORD CDataStream::Flush() {
    if (!IsOpen()) return kNotOpen;
    std::iostream& io = m_stream->io;
    io.flush();
    return io.fail() ? kIoError : kOk;
}

void CDataStream::Close() {
    if (!IsOpen()) return;
    if (!m_stream->buf->close()) m_stream->io.setstate(std::ios_base::failbit);
    m_stream.reset();
}

}  // namespace ywCore
