#pragma once
// The server side of the queue processor: peers' calls are held until there
// is something for them. At most one parked (waiting) call per device; the
// devices whose wake-up found no call (missed calls), so that their next
// call is answered at once; per device the call whose processing work came
// last (the process-work queue); and a command scheduler whose pool runs the
// works that process and complete calls.
//
// Lock order: the waiting-call lock before the clients lock and the pool's
// queue lock; the waiting-call and process-work locks are never held
// together; no sink runs under any of them.
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/processors/ServerCallController.h"
#include "core/threading/CommandScheduler.h"
#include "core/threading/threadwork.h"

namespace ywAsyncRpcCommon {

class ServerQueueProcessorBase;

// A work on a call of one device. While it lives, the device counts as
// connected: construction and destruction refresh its client-cache entry;
// and the processor counts it among its works (see WaitWorksDone).
class ServerCallWork : public ywCore::threadwork {
public:
    ServerCallWork(const utf_string& deviceId, const ServerCallController_ptr_t& call,
                   ServerQueueProcessorBase* processor);
    ~ServerCallWork() override;

protected:
    const utf_string m_deviceId;
    ServerCallController_ptr_t m_call;
    ServerQueueProcessorBase* const m_processor;
};

// Completes a call with its own status and abort flag.
class CompleteCallWork : public ServerCallWork {
public:
    CompleteCallWork(const utf_string& deviceId, const ServerCallController_ptr_t& call,
                     ServerQueueProcessorBase* processor);
    void execute() override;
};

// The processor's command scheduler. Its shut-down ends the process when its
// thread has not stopped within the time given; the thread can also be
// stopped on its own, which only reports such a failure.
class ProcessorScheduler_t : public ywCore::CommandSchedulerDyn {
public:
    using CommandSchedulerDyn::CommandSchedulerDyn;
    // 0, or 258 when the thread still runs after the time-out.
    DWORD StopSchedulerThread(DWORD timeoutMs) { return StopThread(timeoutMs); }
};

class ServerQueueProcessorBase : public QueueProcessor {
public:
    // Calls taken out of the tables, waiting to be dispatched, in order.
    using CallContainer_t = std::list<std::pair<utf_string, ServerCallController_ptr_t>>;

    static constexpr DWORD kServerThreadWaitTimeout = 500;
    static constexpr DWORD kDestructorShutdownMs = 10000;

    ServerQueueProcessorBase(const utf_string& name, int minThreads, int maxThreads,
                             int queueLimit);
    ~ServerQueueProcessorBase() override;

    // 1 (thread started) or 0, plus the pool threads started.
    int Start() override;
    // The queue processor's stop result, or 258 when the scheduler did not
    // stop in time (each part gets at least 100 ms; a scheduler thread that
    // still runs is left to the destructor). Waiting calls are dropped
    // without completion.
    DWORD Stop(DWORD timeoutMs) override;
    bool IsServer() const override { return true; }
    // Queues as the queue processor does, then wakes the device's call.
    utf_string Send(const utf_string& deviceId, const IDataExchange_ptr_t& data) override;
    // Not while the device has a waiting call.
    bool CanExpireClient(const utf_string& deviceId, const ClientInfo_t& info) override;

    // Queues a call for processing.
    virtual void Add(const utf_string& deviceId, const ServerCallController_ptr_t& call);
    // Parks a call; a missed device's call is woken at once.
    virtual void AddWaiting(const utf_string& deviceId, const ServerCallController_ptr_t& call);
    virtual bool GetWaitingDevices(std::vector<utf_string>& devices);
    // Dispatches the device's waiting call; without one the device joins
    // the missed calls. True when a call was found.
    virtual bool WakeupCall(const utf_string& deviceId);
    virtual ywCore::CommandSchedulerDyn& GetCommandScheduler() { return m_scheduler; }
    virtual std::shared_ptr<CompleteCallWork> CreateCompleteCallWork(
        const utf_string& deviceId, const ServerCallController_ptr_t& call);
    virtual std::shared_ptr<ywCore::threadwork> CreateProcessCallWork(
        const utf_string& deviceId, const ServerCallController_ptr_t& call, bool woken,
        const CallContainer_t& pending) = 0;
    // Moves the device's waiting call into the container; true when the
    // container is not empty.
    virtual bool RemoveCall(const utf_string& deviceId, CallContainer_t& calls);
    virtual void DispatchCalls(CallContainer_t& calls);
    virtual void OnWakeupBegin() {}
    virtual void OnWakeupEnd() {}
    // Moves cancelled and aborted waiting calls into the container; returns
    // how many calls still wait.
    virtual std::size_t RemoveCanceledCalls(CallContainer_t& calls);

    // Returns whether the device is among the missed calls.
    bool AddWaitingImpl(const utf_string& deviceId, const ServerCallController_ptr_t& call);
    void AddProcessWorkQueue(const utf_string& deviceId, const ServerCallController_ptr_t& call);
    // No newer call of the device was queued since this one.
    bool IsProcessWorkCallValid(const utf_string& deviceId, const ServerCallController_ptr_t& call);
    // Removes the device's entry when it is this call. A call that may
    // already be completed is not read again: the caller passes the text it
    // took before, which the log line then prints.
    bool RemoveProcessWorkQueue(const utf_string& deviceId, const ServerCallController_ptr_t& call,
                                const utf_string* callText = nullptr);
    bool IsWaiting(const utf_string& deviceId);
    void ClearMissedDevIDs();
    void RemoveMissedDevID(const utf_string& deviceId);
    bool IsMissed(const utf_string& deviceId);
    std::size_t GetProcessWorkQueueCount();
    int StartThreadPool();

    // The works of this processor that exist (queued or running): Stop
    // shuts the pool down only once none runs, since the pool's shut-down
    // ends the process when a work outlasts its time. True when there was
    // none left within the time-out.
    bool WaitWorksDone(DWORD timeoutMs);
    void WorkCreated();
    void WorkDestroyed();

    // Takes the call out of the reference and completes it.
    static void CompleteCall(const utf_string& deviceId, ServerCallController_ptr_t& call,
                             const utf_char* caller);

protected:
    void OnWakeup(DWORD waitResult, counter_t counter) override;
    void Submit(const std::shared_ptr<ywCore::threadwork>& work);

private:
    using Calls_t = std::map<utf_string, ServerCallController_ptr_t, zv::string::lessiPred>;

    // Before the scheduler, whose pool may release works as it goes.
    std::mutex m_worksLock;
    std::condition_variable m_worksDone;
    std::size_t m_works = 0;
    ProcessorScheduler_t m_scheduler;
    std::recursive_mutex m_waitingLock;
    Calls_t m_waitingCalls;
    std::set<utf_string, zv::string::lessiPred> m_missedCalls;
    std::recursive_mutex m_processWorkLock;
    Calls_t m_processWork;
};

}  // namespace ywAsyncRpcCommon
