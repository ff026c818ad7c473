#pragma once
// Send tasks under test: blocking send tasks whose waits a test can watch
// and drive, scheduled send tasks that record their completions, and a pool
// with a scheduler that only record, so a test runs each step of a
// scheduled task itself, in order, on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "AsyncRpcCommon/tasks/AsyncSendTask.h"
#include "AsyncRpcCommon/tasks/SimpleSendTask.h"
#include "core/threading/CommandScheduler.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/Stopwatch.h"
#include "taskmanager_test_support.h"

namespace rpctest {

inline bool IsSet(const ywCore::event_handle_t& event) {
    return ywCore::WaitForSingleEvent(event, 0) == 0;
}

// One wait a task made.
struct WaitCall {
    DWORD timeout = 0;
    DWORD result = 0;
};

// Runs a hook before each wait (a test exchanges with the peer there) and
// records each wait; with fakeWaits the wait itself is left out and
// reported as done.
template <class Base>
class WatchedWaits : public Base {
public:
    using Base::Base;

    DWORD Wait(ywCore::event_handle_t event, DWORD timeout, const utf_string& taskId,
               bool throwFlag) override {
        if (beforeWait) beforeWait(event);
        WaitCall call;
        call.timeout = timeout;
        if (fakeWaits) {
            Record(call);
            return 0;
        }
        try {
            call.result = Base::Wait(event, timeout, taskId, throwFlag);
        } catch (const w32_exception& e) {
            call.result = static_cast<DWORD>(e.GetErrorCode());
            Record(call);
            throw;
        }
        Record(call);
        return call.result;
    }

    std::vector<WaitCall> Waits() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_waits;
    }

    std::function<void(const ywCore::event_handle_t&)> beforeWait;
    bool fakeWaits = false;

private:
    void Record(const WaitCall& call) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_waits.push_back(call);
    }

    std::mutex m_lock;
    std::vector<WaitCall> m_waits;
};

// A blocking send task whose shutdown event the test holds (or none).
class ShutdownOwner {
public:
    ywCore::manualresetevent shutdown{false};
    bool provideShutdown = true;
};

class TestSendTask : public ShutdownOwner, public WatchedWaits<SimpleSendTaskBase> {
public:
    using WatchedWaits<SimpleSendTaskBase>::WatchedWaits;
    ywCore::event_handle_t GetShutdownEvent() override {
        return provideShutdown ? shutdown.GetHandle() : ywCore::event_handle_t();
    }
};

class TestPingTask : public ShutdownOwner, public WatchedWaits<PingSendTask> {
public:
    using WatchedWaits<PingSendTask>::WatchedWaits;
    ywCore::event_handle_t GetShutdownEvent() override {
        return provideShutdown ? shutdown.GetHandle() : ywCore::event_handle_t();
    }
};

// A scheduled task that records its starts and completions (with the send
// status flag at each), and may throw from OnComplete.
class TestAsyncTask : public WatchedWaits<AsyncSendTaskBase> {
public:
    using WatchedWaits<AsyncSendTaskBase>::WatchedWaits;
    using AsyncSendTaskBase::SetIgnoreNotConnected;
    using AsyncSendTaskBase::SetNotifyMask;

    void OnStart() override {
        ++starts;
        AsyncSendTaskBase::OnStart();
    }
    void OnComplete() override {
        {
            std::lock_guard<std::mutex> lock(m_completeLock);
            m_completions.push_back(GetSendStatus());
        }
        AsyncSendTaskBase::OnComplete();
        if (throwOnComplete) throw w32_exception("completion failed", 99);
    }
    std::vector<std::int64_t> Completions() {
        std::lock_guard<std::mutex> lock(m_completeLock);
        return m_completions;
    }

    std::atomic<int> starts{0};
    bool throwOnComplete = false;

private:
    std::mutex m_completeLock;
    std::vector<std::int64_t> m_completions;
};

class RecordingScheduler;

// A pool that keeps what it is given until the test runs it.
class ManualPool : public ywCore::IThreadpool {
public:
    void submitwork(ywCore::IThreadwork* work) override {
        submitwork(ywCore::threadwork_ptr_t(work));
    }
    void submitwork(const ywCore::threadwork_ptr_t& work) override {
        if (!started.load()) throw ywCore::threadpool_shutdown_exception();
        AttachWork(work.get());
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(work);
    }
    std::size_t GetQueueSize() override {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_queue.size();
    }
    bool IsStarted() override { return started.load(); }
    ywCore::event_handle_t GetShutdownEvent() override { return shutdownEvent.GetHandle(); }
    int start() override {
        started = true;
        return 1;
    }
    bool shutdown(DWORD) override {
        started = false;
        shutdownEvent.set();
        return true;
    }
    ywCore::ICommandScheduler* GetScheduler() override { return scheduler; }

    // Runs the oldest work as a pool thread would; false when there is none.
    bool RunNext() {
        ywCore::threadwork_ptr_t work;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_queue.empty()) return false;
            work = m_queue.front();
            m_queue.erase(m_queue.begin());
        }
        work->execute();
        CompleteWork(work.get());
        return true;
    }

    std::atomic<bool> started{true};
    ywCore::manualresetevent shutdownEvent{false};
    ywCore::ICommandScheduler* scheduler = nullptr;

private:
    std::mutex m_lock;
    std::vector<ywCore::threadwork_ptr_t> m_queue;
};

// Records what a task asks of its scheduler; due commands run only when the
// test says so.
class RecordingScheduler : public ywCore::ICommandScheduler {
public:
    RecordingScheduler() { pool.scheduler = this; }

    int Start() override { return 1; }
    bool Shutdown(DWORD) override { return true; }
    ywCore::IThreadpool& GetThreadpool() override { return pool; }
    ywCore::IStopwatch& GetStopwatch() override { return m_stopwatch; }
    std::size_t GetCount() override {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_pending.size();
    }
    std::size_t GetNames(std::vector<utf_string>& names) override {
        std::lock_guard<std::mutex> lock(m_lock);
        names.clear();
        for (const auto& entry : m_pending) names.push_back(entry.first);
        return names.size();
    }
    bool ReplaceAfter(const utf_string&, const ywCore::threadwork_ptr_t&, double) override {
        throw std::logic_error("not used by send tasks");
    }
    bool ReplaceAt(const utf_string&, const ywCore::threadwork_ptr_t&, double) override {
        throw std::logic_error("not used by send tasks");
    }
    utf_string AddAfter(const ywCore::threadwork_ptr_t& work, double delaySeconds) override {
        std::lock_guard<std::mutex> lock(m_lock);
        const utf_string name = "command-" + std::to_string(++m_counter);
        m_pending[name] = work;
        added.push_back(delaySeconds);
        return name;
    }
    utf_string AddAt(const ywCore::threadwork_ptr_t&, double) override {
        throw std::logic_error("not used by send tasks");
    }
    bool RescheduleAfter(const utf_string& name, double delaySeconds) override {
        std::lock_guard<std::mutex> lock(m_lock);
        rescheduled.push_back(delaySeconds);
        return m_pending.count(name) != 0;
    }
    bool RescheduleAt(const utf_string&, double) override {
        throw std::logic_error("not used by send tasks");
    }
    ywCore::CommandShell_ptr_t Remove(const utf_string& name) override {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_pending.find(name);
        if (it == m_pending.end()) return nullptr;
        auto shell = std::make_shared<ywCore::CommandShell_t>();
        shell->name = name;
        shell->work = it->second;
        m_pending.erase(it);
        return shell;
    }

    // The command falls due: it leaves the scheduler and goes to the pool.
    // False when no command has the name.
    bool TakeDue(const utf_string& name) {
        ywCore::threadwork_ptr_t work;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const auto it = m_pending.find(name);
            if (it == m_pending.end()) return false;
            work = it->second;
            m_pending.erase(it);
        }
        pool.submitwork(work);
        return true;
    }
    // The command falls due and runs.
    bool RunDue(const utf_string& name) { return TakeDue(name) && pool.RunNext(); }

    ManualPool pool;
    std::vector<double> added;
    std::vector<double> rescheduled;

private:
    std::mutex m_lock;
    std::map<utf_string, ywCore::threadwork_ptr_t> m_pending;
    int m_counter = 0;
    ywCore::BestResStopwatch m_stopwatch;
};

}  // namespace rpctest
