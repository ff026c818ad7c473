#include "netsys/ProcessRegistry.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/errors/exceptions.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/threading/AtomicCounter.h"

namespace ywnetsys {

namespace {

constexpr DWORD kSignalSetupFailed = 6;

// Put in front of a child's own callback while the clean-up waits for a
// group of children: counts the child down once, at its end or when the
// callback goes away, after the wrapped callback has been told.
class CleanupCallback : public ExecProcInfo::ChildProcessCallback {
public:
    CleanupCallback(ExecProcInfo::ChildProcessCallbackPtr wrapped,
                    std::shared_ptr<ywCore::AtomicCounter_t> counter)
        : m_wrapped(std::move(wrapped)), m_counter(std::move(counter)) {
        m_counter->increment();
    }

    ~CleanupCallback() override { CountDown(); }

    void on_process_terminated(zv::pid_t pid, ExecProcInfo_ptr_t info) override {
        if (m_wrapped) m_wrapped->on_process_terminated(pid, std::move(info));
        CountDown();
    }
    void before_fork() override {
        if (m_wrapped) m_wrapped->before_fork();
    }
    void after_fork(zv::pid_t pid) override {
        if (m_wrapped) m_wrapped->after_fork(pid);
    }
    environment_t child_environment() override {
        return m_wrapped ? m_wrapped->child_environment() : environment_t();
    }

    void CountDown() {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_counter) return;
        m_counter->decrement();
        m_counter.reset();
    }

private:
    ExecProcInfo::ChildProcessCallbackPtr m_wrapped;
    std::mutex m_lock;
    std::shared_ptr<ywCore::AtomicCounter_t> m_counter;
};

// Cancellation of the monitor takes effect only inside the blocking calls
// it is enabled around, never while a lock is held or a line is written.
class CancellationPoint {
public:
    CancellationPoint() { ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr); }
    ~CancellationPoint() { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr); }
};

}  // namespace

ProcessRegistry::ProcessRegistry() {
    sigset_t set;
    sigemptyset(&set);
    int rc = ::pthread_sigmask(SIG_BLOCK, nullptr, &set);
    if (rc != 0) {
        YW_LOG_ERROR << "pthread_sigmask get failed with error [" << rc << "]";
        throw w32_exception("pthread_sigmask failed", kSignalSetupFailed);
    }
    sigaddset(&set, SIGCHLD);
    rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) {
        YW_LOG_ERROR << "pthread_sigmask set failed with error [" << rc << "]";
        throw w32_exception("pthread_sigmask failed", kSignalSetupFailed);
    }
    // The monitor inherits the mask with SIGCHLD blocked, which sigwait needs.
    rc = ::pthread_create(&m_monitor, nullptr, &ProcessRegistry::signal_monitor, this);
    if (rc != 0) {
        YW_LOG_ERROR << "Unable to create process monitor, error: " << rc;
        throw std::runtime_error("Unable to create process monitor");
    }
    YW_LOG_INFO << "Process monitor started";
}

ProcessRegistry::~ProcessRegistry() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    int rc = ::pthread_cancel(m_monitor);
    YW_LOG_INFO << "tid [" << m_monitor << "], pthread_cancel returned [" << rc << "]";
    if (rc == 0) {
        rc = ::pthread_join(m_monitor, nullptr);
        YW_LOG_INFO << "tid [" << m_monitor << "], pthread_join returned [" << rc << "]";
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_processes.clear();
}

void* ProcessRegistry::signal_monitor(void* registry) {
    if (registry == nullptr) {
        YW_LOG_INFO << "No instance!";
        return nullptr;
    }
    auto* self = static_cast<ProcessRegistry*>(registry);
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (;;) {
        YW_LOG_INFO << "calling sigwait";
        int sig = 0;
        int rc;
        {
            CancellationPoint point;
            rc = ::sigwait(&set, &sig);
        }
        if (rc != 0) {
            if (rc != EAGAIN) YW_LOG_INFO << "sigwait returned error [" << rc << "]";
            continue;
        }
        if (sig != SIGCHLD) continue;
        YW_LOG_INFO << "Received SIGCHLD";
        self->reap_children();
    }
    return nullptr;
}

void ProcessRegistry::reap_children() {
    // One SIGCHLD can stand for several ended children.
    for (;;) {
        int status = 0;
        zv::pid_t pid;
        int error;
        {
            CancellationPoint point;
            pid = ::waitpid(-1, &status, WNOHANG);
            error = errno;
        }
        if (pid == 0) {
            YW_LOG_VERBOSE << "waitpid returned [" << 0 << "], no status available";
            return;
        }
        if (pid < 0) {
            if (error == EINTR) continue;
            if (error == ECHILD) {
                YW_LOG_VERBOSE << "waitpid error: " << error;
            } else {
                YW_LOG_WARN << "waitpid error: " << error;
            }
            return;
        }
        YW_LOG_INFO << "wait status for pid [" << pid << "], status [" << status << "]";
        const ExecProcInfo_ptr_t record = find_process(pid);
        if (record) {
            record->set_status(status, true);
            remove_process(pid, record.get());
        } else {
            YW_LOG_INFO << "pid [" << pid << "] not registered";
        }
    }
}

ExecProcInfo_ptr_t ProcessRegistry::register_process(const utf_string& command,
                                                     process_creator_func creator) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!creator) throw std::bad_function_call();
    const zv::pid_t pid = creator();
    auto record = std::make_shared<ExecProcInfo>(command, pid);
    auto found = m_processes.find(pid);
    if (found != m_processes.end()) {
        // The old child's end was never seen here and its pid has been given
        // to the new child: close the old record so that its waiters and its
        // callback learn of the end, and let the new child's end reach the
        // new record.
        const ExecProcInfo_ptr_t old = found->second;
        YW_LOG_WARN << "pid [" << pid << "] was still registered for [" << old->GetCommand()
                    << "], its record is closed";
        old->set_lost();
        if (auto callback = old->GetCallback()) callback->on_process_terminated(pid, old);
        found->second = record;
    } else {
        m_processes.emplace(pid, record);
    }
    YW_LOG_INFO << "pid [" << pid << "] registered";
    return record;
}

bool ProcessRegistry::remove_process(zv::pid_t pid) {
    return remove_process(pid, nullptr);
}

bool ProcessRegistry::remove_process(zv::pid_t pid, const ExecProcInfo* expected) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_processes.find(pid);
    if (found == m_processes.end() || (expected != nullptr && found->second.get() != expected)) {
        YW_LOG_INFO << "pid [" << pid << "] was not found";
        return false;
    }
    const ExecProcInfo_ptr_t record = found->second;
    if (auto callback = record->GetCallback()) callback->on_process_terminated(pid, record);
    m_processes.erase(found);
    YW_LOG_INFO << "pid [" << pid << "] unregistered";
    return true;
}

ExecProcInfo_ptr_t ProcessRegistry::find_process(zv::pid_t pid) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_processes.find(pid);
    return found == m_processes.end() ? ExecProcInfo_ptr_t() : found->second;
}

std::size_t ProcessRegistry::process_count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_processes.size();
}

ProcessRegistry::process_map_t ProcessRegistry::get_processes() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_processes;
}

std::vector<ExecProcInfo_ptr_t> ProcessRegistry::snapshot() {
    std::vector<ExecProcInfo_ptr_t> records;
    for (auto& entry : get_processes()) records.push_back(entry.second);
    return records;
}

std::size_t ProcessRegistry::cleanup() {
    return cleanup(kSigTermWaitMs, kSigKillWaitMs);
}

std::size_t ProcessRegistry::cleanup(DWORD sigtermWaitMs, DWORD sigkillWaitMs) {
    if (process_count() == 0) {
        YW_LOG_INFO << "no hanging child process detected, nothing to kill";
        return 0;
    }
    YW_LOG_WARN << "killing hanging child processes with SIGTERM and timeout [" << sigtermWaitMs
                << "] ms";
    std::size_t left = kill_processes(snapshot(), SIGTERM, sigtermWaitMs);
    if (left == 0) return 0;
    YW_LOG_WARN << "killing remaining [" << left << "] child processes with SIGKILL and timeout ["
                << sigkillWaitMs << "]";
    left = kill_processes(snapshot(), SIGKILL, sigkillWaitMs);
    if (left == 0) return 0;
    const process_map_t hanging = get_processes();
    std::ostringstream pids;
    for (const auto& entry : hanging) pids << " " << entry.first;
    YW_LOG_WARN << "some child processes (PIDs:" << pids.str()
                << ") are still hanging, they need to be killed manually";
    return hanging.size();
}

std::size_t ProcessRegistry::kill_processes(const std::vector<ExecProcInfo_ptr_t>& records, int sig,
                                            DWORD milliseconds) {
    auto counter = std::make_shared<ywCore::AtomicCounter_t>();
    for (const auto& record : records) {
        auto wrapper = std::make_shared<CleanupCallback>(record->GetCallback(), counter);
        record->SetCallback(wrapper);
        record->Kill(sig);
        // A child whose end was recorded before the wrapper went in is not
        // told again; count it here.
        if (record->WaitForExit(0) == 0) wrapper->CountDown();
    }
    if (counter->get() != 0) counter->WaitForZero(milliseconds);
    const std::int64_t left = counter->get();
    return left > 0 ? static_cast<std::size_t>(left) : 0;
}

}  // namespace ywnetsys
