#pragma once
// One running instance per lock file: an exclusive lock on the file, held
// for as long as the process (or a child it forked without exec) keeps the
// file open, and released by the kernel when it ends, however it ends. The
// file holds the holder's process id, so that a refused start can name it.
#include <utility>

#include "core/base/types.h"

namespace ywCore {

class InstanceLock {
public:
    explicit InstanceLock(utf_string path) : m_path(std::move(path)) {}
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock without waiting and records this process's id in the
    // file. False when another process holds it; holderPid is then the id
    // that process recorded (0 when none could be read). Throws
    // w32_exception with the errno when the file cannot be opened or
    // locked for another reason.
    bool TryLock(int& holderPid);
    // Records another id as the holder (after a fork that keeps the lock).
    void Record(int pid);
    bool IsHeld() const { return m_fd >= 0; }
    const utf_string& GetPath() const { return m_path; }

private:
    utf_string m_path;
    int m_fd = -1;
};

}  // namespace ywCore
