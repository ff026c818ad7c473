#include "jobengine/exec/ChildStatus.h"

#include <utility>

namespace JobEngine {

std::mutex& ChildStatus::fields_lock() {
    static std::mutex lock;
    return lock;
}

ChildStatus::ChildStatus(int state, int exit_code, std::string std_out, std::string std_err,
                         pid_t pid, std::shared_ptr<ywCore::UniqueFd> pidfd)
    : m_state(state),
      m_exit_code(exit_code),
      m_std_out(std::move(std_out)),
      m_std_err(std::move(std_err)),
      m_pid(pid),
      m_pidfd(std::move(pidfd)) {}

ChildStatus::ChildStatus(const ChildStatus& other) {
    *this = other;
}

ChildStatus& ChildStatus::operator=(const ChildStatus& other) {
    if (this == &other) return *this;
    std::lock_guard<std::mutex> lock(fields_lock());
    m_state = other.m_state;
    m_exit_code = other.m_exit_code;
    m_std_out = other.m_std_out;
    m_std_err = other.m_std_err;
    m_pid = other.m_pid;
    m_pidfd = other.m_pidfd;
    return *this;
}

int ChildStatus::state() const {
    std::lock_guard<std::mutex> lock(fields_lock());
    return m_state;
}

int ChildStatus::exit_code() const {
    std::lock_guard<std::mutex> lock(fields_lock());
    return m_exit_code;
}

std::string ChildStatus::std_out() const {
    std::lock_guard<std::mutex> lock(fields_lock());
    return m_std_out;
}

std::string ChildStatus::std_err() const {
    std::lock_guard<std::mutex> lock(fields_lock());
    return m_std_err;
}

pid_t ChildStatus::pid() const {
    std::lock_guard<std::mutex> lock(fields_lock());
    return m_pid;
}

std::shared_ptr<ywCore::UniqueFd> ChildStatus::pidfd() const {
    std::lock_guard<std::mutex> lock(fields_lock());
    return m_pidfd;
}

void ChildStatus::set_exit(int state, int exit_code, std::string std_out, std::string std_err) {
    std::lock_guard<std::mutex> lock(fields_lock());
    m_state = state;
    m_exit_code = exit_code;
    m_std_out = std::move(std_out);
    m_std_err = std::move(std_err);
}

}  // namespace JobEngine
