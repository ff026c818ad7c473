#pragma once
// The interface through which a task manager tells a task handler about its
// received task: each data object received, each result sent back, the
// task's creation and its end.
#include <memory>

#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

class ReceivedTaskData;

// Called without any task-manager or task lock held; the same handler may be
// called from two threads at once (OnReceived and OnSetCanceled).
class IReceivedTaskCallback {
public:
    virtual ~IReceivedTaskCallback() = default;

    // A result or error of this task finished sending; the value is unused.
    virtual bool OnSent(ReceivedTaskData& task, const utf_string& deviceId,
                        const SessionResult_t& result) = 0;
    // A data object for this handler arrived. True: the handler dealt with
    // it; false: the task manager queues it in the task.
    virtual bool OnReceived(ReceivedTaskData& task, const utf_string& deviceId,
                            const SessionResult_t& result) = 0;
    // The new task is in the task manager's table.
    virtual void OnTaskCreated(ReceivedTaskData& task) = 0;
    // The task left the task manager; its canceled flag is already set.
    virtual void OnSetCanceled(ReceivedTaskData& task) = 0;
};
using IReceivedTaskCallback_ptr_t = std::shared_ptr<IReceivedTaskCallback>;

}  // namespace ywAsyncRpcCommon
