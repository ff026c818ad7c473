#include "core/logging/logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <ext/stdio_filebuf.h>
#include <memory>
#include <ostream>
#include <system_error>
#include <utility>

#include "core/errors/exceptions.h"
#include "core/host/UniqueFd.h"

namespace ywCore {

// ---------------------------------------------------------------------------
// CLogStream

namespace {

constexpr DWORD kInvalidHandle = 6;
// Lines collect in this much memory before they are written to the file.
constexpr std::size_t kFileBufferSize = 64 * 1024;

}  // namespace

int CreateLogFileExclusive(const utf_string& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd >= 0 ? fd : -errno;
}

// An output stream over a descriptor it owns.
class CLogStream::file_stream : public std::ostream {
public:
    explicit file_stream(int fd)
        : std::ostream(nullptr), m_buf(fd, std::ios_base::out, kFileBufferSize) {
        // The buffer takes the descriptor only when it could attach to it.
        if (!m_buf.is_open() && fd >= 0) ::close(fd);
        init(&m_buf);
    }

    bool is_open() const { return m_buf.is_open(); }
    bool close_file() { return m_buf.close() != nullptr; }

    std::int64_t written = 0;

private:
    __gnu_cxx::stdio_filebuf<char> m_buf;
};

CLogStream::CLogStream() : CLogStream(&CreateLogFileExclusive) {}

CLogStream::CLogStream(LogFileCreate create) : m_create(std::move(create)) {}

CLogStream::~CLogStream() {
    // Closing writes out what is buffered; a failure has nobody to tell.
    close();
}

void CLogStream::open(const utf_string& name, bool /*write_through*/) {
    close();
    m_name = name;
    // The descriptor is owned from the moment it exists: should the stream
    // not come into being, the owner closes it.
    UniqueFd created(m_create(name));
    m_stream = std::make_unique<file_stream>(created.get());
    created.release();  // the stream owns it now, or closed it
    if (!m_stream->is_open()) {
        throw w32_exception("Unable to open file handle in CLogStream, filename [" + name + "]",
                            kInvalidHandle);
    }
}

bool CLogStream::is_open() const {
    return m_stream && m_stream->is_open();
}

void CLogStream::fail(int error) {
    utf_string text = "Unable to write to file in CLogStream, filename [" + m_name + "]";
    if (error != 0) text += ", error [" + std::generic_category().message(error) + "]";
    close();
    throw w32_exception(text, kInvalidHandle);
}

void CLogStream::write(const utf_char* text) {
    if (text == nullptr) {
        if (m_stream) m_stream->setstate(std::ios_base::badbit);
        return;
    }
    write_bytes(text, std::strlen(text));
}

void CLogStream::write(const utf_string& text) {
    write_bytes(text.data(), text.size());
}

void CLogStream::write_bytes(const char* data, std::size_t size) {
    if (!is_open()) throw w32_exception("CLogStream file handle is not opened.", kInvalidHandle);
    // The buffer writes to the file when it fills; errno then tells why it
    // could not.
    // Straight to the buffer: the stream's write would only add a sentry
    // around the same call.
    errno = 0;
    const auto count = static_cast<std::streamsize>(size);
    if (!m_stream->good() || m_stream->rdbuf()->sputn(data, count) != count) {
        m_stream->setstate(std::ios_base::badbit);
        fail(errno);
    }
    m_stream->written += static_cast<std::int64_t>(size);
}

std::int64_t CLogStream::get_size() const {
    if (!is_open()) {
        throw w32_exception("Cannot get file size, CLogStream file handle is not opened.",
                            kInvalidHandle);
    }
    return m_stream->written;
}

void CLogStream::write_bom() {
    write(utf_string("\xEF\xBB\xBF"));
}

void CLogStream::flush() {
    if (!is_open()) return;
    errno = 0;
    m_stream->flush();
    if (!*m_stream) fail(errno);
}

void CLogStream::close() {
    if (is_open() && !m_stream->close_file()) m_stream->setstate(std::ios_base::failbit);
}

bool CLogStream::good() const {
    return m_stream && m_stream->good();
}

}  // namespace ywCore
