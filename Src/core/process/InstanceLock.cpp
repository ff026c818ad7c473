#include "core/process/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ywCore {

namespace {

// Room for any process id, with blanks after it.
constexpr std::size_t kRecordWidth = 20;

// The decimal id at the start of the file; 0 when there is none.
int ReadPid(int fd) {
    char text[32] = {};
    ssize_t length = -1;
    do {
        length = ::pread(fd, text, sizeof(text) - 1, 0);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return (end != text && pid > 0 && pid <= 0x7FFFFFFF) ? static_cast<int>(pid) : 0;
}

}  // namespace

InstanceLock::~InstanceLock() {
    if (m_fd >= 0) ::close(m_fd);
}

bool InstanceLock::TryLock(int& holderPid) {
    holderPid = 0;
    if (m_fd >= 0) return true;
    // Not followed through a link, and closed in every program this
    // process starts: a plug-in must not keep the agent's lock.
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        const int error = errno;
        throw w32_exception("cannot open the instance lock [" + m_path + "]",
                            static_cast<DWORD>(error));
    }
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) holderPid = ReadPid(fd);
        ::close(fd);
        if (error == EWOULDBLOCK) {
            YW_LOG_VERBOSE << "instance lock [" << m_path << "] is held by process [" << holderPid
                           << "]";
            return false;
        }
        throw w32_exception("cannot lock the instance lock [" + m_path + "]",
                            static_cast<DWORD>(error));
    }
    m_fd = fd;
    Record(static_cast<int>(::getpid()));
    return true;
}

void InstanceLock::Record(int pid) {
    if (m_fd < 0) return;
    // One write of a fixed width over the old id (digits, then blanks), so
    // that a reader sees the old id or the new one, never a mix or nothing.
    std::string text = std::to_string(pid);
    text.resize(kRecordWidth, ' ');
    if (::pwrite(m_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::ftruncate(m_fd, static_cast<off_t>(text.size())) != 0) {
        YW_LOG_WARN << "cannot record process [" << pid << "] in the instance lock [" << m_path
                    << "], errno [" << errno << "]";
    }
}

}  // namespace ywCore
