#pragma once
// The sender's side of a send task: the callback through which the task
// manager reports each sent data object and each result, and the two
// manual-reset events the sender waits on (sent-completed, task-completed).
// The send-task state and the task manager hold it through this interface
// alone, so neither depends on the callbacks that implement it, which in
// turn use the task manager.
#include <memory>

#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

class TaskManager;
class SendTaskData;

// Called by the task manager on the queue processor's threads, never with a
// lock of the send task held, so a callback may call back into its task.
class ISendTaskCallback {
public:
    virtual ~ISendTaskCallback() = default;

    // Never null: an implementation without a task manager throws.
    virtual ywAsyncRpcCommon::TaskManager* TaskManager() = 0;
    // The device the task's data objects go to.
    virtual utf_string GetDeviceId() = 0;
    // The handler name on that device.
    virtual utf_string GetTargetHandler() = 0;
    // One data object was sent or failed; the result is not used.
    virtual bool OnSent(SendTaskData& data, const utf_string& deviceId,
                        const SessionResult_t& result) = 0;
    // A result arrived; true means the callback took it and the task does
    // not store it.
    virtual bool OnReceived(SendTaskData& data, const utf_string& deviceId,
                            const SessionResult_t& result, bool taskCompleted) = 0;
    virtual ywCore::event_handle_t GetSentCompletedEvent() = 0;
    virtual ywCore::event_handle_t GetTaskCompletedEvent() = 0;
    // The task left its task manager.
    virtual void OnTaskRemoved(SendTaskData& data) = 0;
};
using ISendTaskCallback_ptr_t = std::shared_ptr<ISendTaskCallback>;

}  // namespace ywAsyncRpcCommon
