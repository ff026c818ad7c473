#include "Agent.Service.Lib/interim/ReqAmsRegistrationWork.h"

#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "core/logging/logsite.h"

void ReqAmsRegistrationWork::execute() {
    const auto* processor = m_callback ? m_callback->GetTaskManager().GetQueueProcessor() : nullptr;
    YW_LOG_INFO << "registration with server [" << (m_callback ? m_callback->AmsDeviceId() : "")
                << "] over [" << (processor ? processor->GetName() : utf_string())
                << "] is not built yet";
    SetCompleted();
}
