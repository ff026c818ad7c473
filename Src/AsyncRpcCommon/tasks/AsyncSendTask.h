#pragma once
// Send tasks that never block a thread while they wait for their peer. The
// task is a thread work that runs in short steps on the pool of a command
// scheduler: the first run creates the send task, sends the data objects and
// schedules the next run at the end of the time limit; when the peer's
// answer reaches the task's callback, the callback moves that run to now.
// Each later run finishes the task (completed, out of time, told to stop) or
// schedules itself again for the time that is left.
//
// Finishing always ends in Complete: OnComplete, then the task's completion
// event. Complete acts once per task, whichever thread gets there first.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "AsyncRpcCommon/tasks/DeferredEvent.h"
#include "AsyncRpcCommon/tasks/SimpleSendTask.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/threadwork.h"

namespace ywCore {
class auto_resource;
class CountdownTimer_t;
class ICommandScheduler;
}  // namespace ywCore

namespace ywAsyncRpcCommon {

class TaskManager;
template <class T>
class DetachableTarget;
class SendTask_t;
using SendTask_ptr_t = std::shared_ptr<SendTask_t>;

// The callback events that may bring a task's next run forward.
enum AsyncNotify_t : std::uint64_t {
    anNone = 0,      // none (a completed task always does)
    anSent = 1,      // a data object of the task was sent
    anReceived = 4,  // a result of the task arrived
};

// The send task of one scheduled task. Destroying the holder removes the
// send task from its task manager, which tells the peer to cancel a task
// that did not complete. A holder may outlive its task manager (a run left
// in a stopped scheduler that its owner destroys last): it reaches the task
// manager through the task manager's link only, and leaves it alone once
// the task manager is being destroyed.
struct SendTaskHolder_t {
    SendTaskHolder_t(ywAsyncRpcCommon::TaskManager* manager, SendTask_ptr_t task, utf_string id);
    ~SendTaskHolder_t();

    SendTaskHolder_t(const SendTaskHolder_t&) = delete;
    SendTaskHolder_t& operator=(const SendTaskHolder_t&) = delete;

    ywAsyncRpcCommon::TaskManager* const taskManager;
    SendTask_ptr_t sendTask;
    utf_string taskId;

private:
    const std::shared_ptr<DetachableTarget<ywAsyncRpcCommon::TaskManager>> m_link;
};

class AsyncSendTaskBase : public CommonSendTaskBase,
                          public ywCore::threadwork,
                          public std::enable_shared_from_this<AsyncSendTaskBase> {
public:
    // The callback must be an AsyncCallbackBase; the time-outs come as
    // completed, sent, total. The task must be owned by a shared pointer
    // before it runs.
    AsyncSendTaskBase(const ISendTaskCallback_ptr_t& callback, DWORD completedTimeout,
                      DWORD sentTimeout, DWORD totalTimeout);
    ~AsyncSendTaskBase() override;

    // The shutdown event of the pool that runs the task.
    ywCore::event_handle_t GetShutdownEvent() override;
    // One step of the task; called by the pool.
    void execute() override;
    // Schedules the next run on the scheduler of the pool that runs the
    // task; a failure finishes the task.
    virtual bool Reschedule(DWORD delayMs);
    // "deviceID [d]" and, once the send task exists, ", task [t]".
    virtual utf_string ToString();
    // Once, at the first run, before the time limit is read.
    virtual void OnStart();
    // Once, when the task finishes; the send status flag and the results
    // tell the outcome.
    virtual void OnComplete();
    // The delay until the next run, given the time left.
    virtual DWORD OnReschedule(DWORD leftMs);
    // True when every result passes (also for none).
    virtual bool ProcessResults(SessionResults_t results);

    // Adds a data object before the task runs; the number of data objects.
    // Throws w32_exception 6 once the send task exists.
    std::size_t AddFile(const datafile_t& data);
    // Starts the task on the scheduler after the delay; the scheduler ID.
    // Throws w32_exception 34 when already scheduled or scheduling fails.
    utf_string AddToScheduler(ywCore::ICommandScheduler& scheduler, DWORD delayMs);
    // Adds a run after the delay (no upper bound); the scheduler may be
    // null, which finishes the task.
    bool RescheduleImpl(ywCore::ICommandScheduler* scheduler, DWORD delayMs);
    // Moves the pending run to the delay (at most GetMaxDelay_ms) from now;
    // finishes the task and returns false when there is none to move or a
    // stop was requested.
    bool RescheduleDelay(AsyncNotify_t event, DWORD delayMs, bool completed);
    // Stops the task: takes its pending run off the scheduler (true when
    // there was one) and finishes it.
    bool RescheduleStop();
    // The stop flag, or a pool that no longer runs.
    bool StopRequested();
    // The time the task may take.
    DWORD GetDelay_ms() const;
    static constexpr DWORD GetMaxDelay_ms() { return 3600000; }

    utf_string GetSchedulerId();
    void SetSchedulerId(const utf_string& id);
    // Empty before the send task exists.
    utf_string GetTaskId();
    // "taskError_tm_" of the results.
    utf_string GetTaskErrorText();
    // OnComplete, then the completion event; only the first call acts.
    void Complete();
    // Whether Complete has acted.
    bool IsFinished() const noexcept { return m_finished.load() != 0; }
    // The task's completion event: set once the task has finished.
    ywCore::event_handle_t GetDeferredCompletionEvent() { return m_completionEvent.GetHandle(); }

protected:
    // Before the first run only.
    void SetIgnoreNotConnected(bool ignore) noexcept { m_ignoreNotConnected.store(ignore ? 1 : 0); }
    void SetNotifyMask(AsyncNotify_t mask) noexcept { m_notifyMask.store(mask); }

private:
    // Elapsed seconds of the time limit; -1 before the first run.
    double ElapsedSeconds();
    // The steps of a run that holds the lock.
    void FirstRun(ywCore::auto_resource& guard);
    void LaterRun(ywCore::auto_resource& guard);

    std::atomic<std::uint64_t> m_stop{0};
    std::atomic<std::uint64_t> m_completionIndicated{0};
    std::atomic<std::uint64_t> m_finished{0};
    DeferredEvent<ywCore::manualresetevent> m_completionEvent;
    std::atomic<std::uint64_t> m_ignoreNotConnected{0};
    std::atomic<std::uint64_t> m_notifyMask{anNone};
    std::recursive_mutex m_lock;
    utf_string m_schedulerId;
    std::shared_ptr<SendTaskHolder_t> m_holder;
    datafiles_t m_files;
    std::shared_ptr<ywCore::CountdownTimer_t> m_timer;
};

// The callback of every scheduled send task: on top of SimpleCallbackBase it
// wakes its task when the task's answer arrives. It refers to the task only
// weakly (the task owns the callback).
class AsyncCallbackBase : public SimpleCallbackBase {
public:
    AsyncCallbackBase(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                      const utf_string& targetHandler);

    // Called by the task's first run.
    void SetTask(const std::weak_ptr<AsyncSendTaskBase>& task, AsyncNotify_t mask);
    // Empty before SetTask and once the task is gone.
    std::shared_ptr<AsyncSendTaskBase> GetTask();

    // With anSent in the mask, brings the task's next run forward.
    bool OnSent(SendTaskData& data, const utf_string& deviceId,
                const SessionResult_t& result) override;
    // For the final result, or any result with anReceived in the mask,
    // brings the task's next run forward.
    bool OnReceived(SendTaskData& data, const utf_string& deviceId, const SessionResult_t& result,
                    bool taskCompleted) override;

private:
    std::recursive_mutex m_lock;
    std::atomic<std::uint64_t> m_notifyMask{anNone};
    std::weak_ptr<AsyncSendTaskBase> m_task;
};

}  // namespace ywAsyncRpcCommon
