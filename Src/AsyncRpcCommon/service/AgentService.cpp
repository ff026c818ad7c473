#include "AsyncRpcCommon/service/AgentService.h"

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

utf_string AgentService::GetAgentServiceName(const utf_string*) {
    const utf_string name = "ruzazerez";
    se_exception_initializer guard;
    try {
        YW_LOG_INFO << "returns [" << name << "]";
    } catch (...) {
        guard.HandleCurrentException("Src/AsyncRpcCommon/AgentServiceSupport", __LINE__);
    }
    return name;
}

}  // namespace ywAsyncRpcCommon
