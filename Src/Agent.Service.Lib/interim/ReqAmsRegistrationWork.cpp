#include "Agent.Service.Lib/interim/ReqAmsRegistrationWork.h"

#include "core/logging/logsite.h"

void ReqAmsRegistrationWork::execute() {
    YW_LOG_INFO << "registration with server [" << (m_callback ? m_callback->AmsDeviceId() : "")
                << "] is not built yet";
    SetCompleted();
}
