#pragma once
// The two ends of one pipe, each closed once: through close_read or
// close_write, or when the object goes away.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ywnetsys {

template <int PipeFlags = O_CLOEXEC>
class SmartPipeHandles {
public:
    SmartPipeHandles() = default;
    ~SmartPipeHandles() {
        close_read();
        close_write();
    }

    SmartPipeHandles(const SmartPipeHandles&) = delete;
    SmartPipeHandles& operator=(const SmartPipeHandles&) = delete;

    // Opens a new pipe (closing one held before): 0, or the errno of pipe2.
    int Create() {
        close_read();
        close_write();
        int fds[2];
        if (::pipe2(fds, PipeFlags) != 0) return errno;
        m_fds[0] = fds[0];
        m_fds[1] = fds[1];
        return 0;
    }

    bool is_read_open() const noexcept { return m_fds[0] >= 0; }
    bool is_write_open() const noexcept { return m_fds[1] >= 0; }
    int read_fd() const noexcept { return m_fds[0]; }
    int write_fd() const noexcept { return m_fds[1]; }

    // Async-signal-safe: usable in a child between fork and exec.
    void close_read() noexcept { close_end(0); }
    void close_write() noexcept { close_end(1); }

private:
    void close_end(int index) noexcept {
        if (m_fds[index] < 0) return;
        ::close(m_fds[index]);
        m_fds[index] = -1;
    }

    int m_fds[2] = {-1, -1};
};

}  // namespace ywnetsys
