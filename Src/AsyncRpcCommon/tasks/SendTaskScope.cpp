#include "AsyncRpcCommon/tasks/SendTaskScope.h"

#include "AsyncRpcCommon/tasks/ISendTaskCallback.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"

namespace ywAsyncRpcCommon {

SendTaskScope::SendTaskScope(const ISendTaskCallback_ptr_t& callback)
    : m_taskManager(callback->TaskManager()),
      m_task(m_taskManager->CreateSendTask(callback)),
      m_taskId(m_task->GetData().GetTaskId()) {}

SendTaskScope::~SendTaskScope() {
    if (m_taskId.empty()) return;
    m_task.reset();
    m_taskManager->RemoveSendTask(m_taskId);
    m_taskId.clear();
}

}  // namespace ywAsyncRpcCommon
