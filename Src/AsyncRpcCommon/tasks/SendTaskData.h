#pragma once
// The state of one send task: the send status of each of its data objects,
// whether the task is completed, the results no callback took, and the
// sender's callback whose events follow that state.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "AsyncRpcCommon/tasks/ISendTaskCallback.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

class SendTaskData {
public:
    enum SendStatus_t : int { Unknown = 0, Queued = 1, Submitted = 2, Failed = 3 };
    // Data ID (the queue processor's session ID) to status; IDs compare
    // byte for byte.
    using PendingFiles_t = std::map<utf_string, SendStatus_t>;

    // The callback may be empty: then nothing is notified, no event moves
    // and every result is stored.
    explicit SendTaskData(const ISendTaskCallback_ptr_t& callback);

    SendTaskData(const SendTaskData&) = delete;
    SendTaskData& operator=(const SendTaskData&) = delete;

    // Written once by the task manager while it creates the task, after the
    // task has entered its table, where other threads may already read it.
    void SetTaskId(const utf_string& taskId);
    utf_string GetTaskId() const;
    ISendTaskCallback_ptr_t GetCallback() const { return m_callback; }
    // The callback's values; empty without a callback.
    utf_string GetDeviceId() const;
    utf_string GetTargetHandler() const;
    // "Device ID [d], task ID [t], handler [h]".
    utf_string ToString() const;

    // Records a data object's status: an absent ID is inserted, a present
    // one replaced only with overwrite. Then brings the sent-completed event
    // in line.
    void SetSendStatus(const utf_string& dataId, SendStatus_t status, bool overwrite);
    bool IsSentCompleted();
    // Every recorded data object finished (an empty table counts); the
    // caller holds the lock.
    bool IsSentCompletedImpl();
    // Sets the sent-completed event when the task is completed or sent
    // completed, resets it otherwise.
    void SetEventStatus();

    // Completed for good; sets both events of the callback.
    void SetTaskCompleted();
    bool IsTaskCompleted() const noexcept { return m_completed.load() != 0; }

    // Hands the result to the callback's OnSent.
    void OnSessionSent(const utf_string& deviceId, const SessionResult_t& result);
    // Hands the result to the callback's OnReceived; stores it when the
    // callback does not take it, and sets the received event.
    void OnSessionReceived(const utf_string& deviceId, const SessionResult_t& result,
                           bool taskCompleted);

    // Copies every entry into out (other entries of out stay); with clear,
    // drops the finished ones. Returns the number of entries there were.
    std::size_t GetPendingFiles(PendingFiles_t& out, bool clear);
    // Replaces out by the stored results; with clear, empties them. Returns
    // how many there were.
    std::size_t GetReceivedResults(SessionResults_t& out, bool clear);
    std::size_t GetReceivedCount();
    // Auto-reset: set once per stored result.
    ywCore::event_handle_t GetReceivedEvent() const { return m_receivedEvent.GetHandle(); }
    std::int64_t GetQueuedCount() const noexcept { return m_queuedCount.load(); }
    // Tells the callback that the task left its task manager.
    void NotifyTaskRemoved();

    // "send Unknown", "send Queued", "send Submitted", "send Failed", or
    // "send Invalid value".
    static utf_string SendStatusToString(SendStatus_t status);
    // Submitted and Failed.
    static bool IsSendFinished(SendStatus_t status) noexcept;

private:
    std::atomic<std::int64_t> m_completed{0};
    utf_string m_taskId;
    const ISendTaskCallback_ptr_t m_callback;
    ywCore::autoresetevent m_receivedEvent;
    mutable std::recursive_mutex m_lock;
    std::atomic<std::int64_t> m_queuedCount{0};
    PendingFiles_t m_pending;
    SessionResults_t m_results;
};

}  // namespace ywAsyncRpcCommon
