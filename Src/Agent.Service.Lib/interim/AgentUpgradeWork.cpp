#include "Agent.Service.Lib/interim/AgentUpgradeWork.h"

#include <utility>

#include "core/logging/logsite.h"

AgentUpgradeWork::AgentUpgradeWork(ywAsyncRpcCommon::IFileHolder_ptr_t file,
                                   ywAsyncRpcCommon::ReceivedTask_ptr_t task,
                                   const utf_string& deviceId, const utf_string& taskId)
    : threadwork("AgentUpgradeWork"),
      m_file(std::move(file)),
      m_task(std::move(task)),
      m_deviceId(deviceId),
      m_taskId(taskId) {}

void AgentUpgradeWork::execute() {
    YW_LOG_INFO << "deviceID [" << m_deviceId << "], TaskID [" << m_taskId << "], file ["
                << (m_file ? m_file->GetFileName() : utf_string())
                << "] - the agent upgrade is not built yet";
    SetCompleted();
}
