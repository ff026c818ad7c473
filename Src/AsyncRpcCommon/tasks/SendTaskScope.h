#pragma once
// One send task for the length of a scope: made from a callback on entry,
// removed from its task manager on exit (which tells the peer to cancel it
// when it did not complete).
#include <memory>

#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

class SendTaskScope {
public:
    // Creates the send task through the callback's task manager, which
    // throws (w32_exception 1781) when the callback has none.
    explicit SendTaskScope(const ISendTaskCallback_ptr_t& callback);
    ~SendTaskScope();

    SendTaskScope(const SendTaskScope&) = delete;
    SendTaskScope& operator=(const SendTaskScope&) = delete;

    TaskManager* GetTaskManager() const { return m_taskManager; }
    const SendTask_ptr_t& GetTask() const { return m_task; }
    const utf_string& GetTaskId() const { return m_taskId; }

private:
    TaskManager* m_taskManager;
    SendTask_ptr_t m_task;
    utf_string m_taskId;
};

}  // namespace ywAsyncRpcCommon
