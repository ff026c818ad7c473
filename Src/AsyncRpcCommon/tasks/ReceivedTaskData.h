#pragma once
// The state of one received task: the device it came from, the handler that
// serves it, whether it was canceled, and the received data its handler did
// not take at once. Every task handler is given it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

class TaskManager;
class IReceivedTaskCallback;
using IReceivedTaskCallback_ptr_t = std::shared_ptr<IReceivedTaskCallback>;

class ReceivedTaskData {
public:
    // No handler, nothing queued, not canceled.
    ReceivedTaskData(TaskManager* owner, const utf_string& deviceId,
                     const utf_string& taskHandlerName);

    ReceivedTaskData(const ReceivedTaskData&) = delete;
    ReceivedTaskData& operator=(const ReceivedTaskData&) = delete;

    TaskManager* GetOwner() const { return m_owner; }
    utf_string GetDeviceId() const { return m_deviceId; }
    utf_string GetTaskHandlerName() const { return m_taskHandlerName; }
    utf_string GetTaskId() const { return m_taskId; }
    IReceivedTaskCallback_ptr_t GetCallback() const { return m_callback; }

    // Both are set once, while the task manager makes the task and before
    // anybody else can see it.
    void SetTaskId(const utf_string& taskId) { m_taskId = taskId; }
    void SetCallback(const IReceivedTaskCallback_ptr_t& callback) { m_callback = callback; }

    bool IsCanceled() const { return m_canceled.load() != 0; }
    // Signalled on cancellation and each time a result is queued.
    ywCore::event_handle_t GetCancelEvent() const { return m_taskEvent.GetHandle(); }
    // Marks the task canceled (for good), tells the handler, then signals
    // the task event.
    void SetCanceled();

    // Hands received data to the handler; what it does not take is queued
    // and the task event signalled.
    void OnReceived(const utf_string& deviceId, const SessionResult_t& result);
    // The handler learns that the task is in its table.
    void OnTaskCreated();
    // The handler learns that one of its results has gone out.
    void OnSent(const utf_string& deviceId, const SessionResult_t& result);

    std::size_t GetResultCount() const;
    // Appends the queued results in arrival order, emptying the queue when
    // clear is set; returns how many were queued.
    std::size_t GetResults(SessionResults_t& results, bool clear);

private:
    TaskManager* const m_owner;
    const utf_string m_deviceId;
    const utf_string m_taskHandlerName;
    utf_string m_taskId;
    IReceivedTaskCallback_ptr_t m_callback;
    std::atomic<std::int64_t> m_canceled{0};
    ywCore::autoresetevent m_taskEvent{false};
    mutable std::recursive_mutex m_lock;
    SessionResults_t m_results;
};

}  // namespace ywAsyncRpcCommon
