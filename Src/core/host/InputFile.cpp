#include "core/host/InputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ext/stdio_filebuf.h>

namespace ywCore {

InputFile::InputFile(const std::string& path) : std::istream(nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int error = errno;
    if (fd >= 0) {
        const std::ios_base::openmode mode = std::ios_base::in | std::ios_base::binary;
        // The buffer owns the descriptor once it is open.
        auto buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, mode);
        if (buffer->is_open()) {
            m_buffer = std::move(buffer);
        } else {
            error = errno;
            ::close(fd);
        }
    }
    rdbuf(m_buffer.get());
    if (!m_buffer) {
        setstate(std::ios_base::failbit);
        errno = error;
    }
}

InputFile::~InputFile() {
    close();
}

bool InputFile::is_open() const {
    return m_buffer && m_buffer->is_open();
}

void InputFile::close() {
    const int error = errno;
    if (m_buffer) m_buffer->close();
    errno = error;
}

}  // namespace ywCore
