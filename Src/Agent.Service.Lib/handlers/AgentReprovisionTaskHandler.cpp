#include "Agent.Service.Lib/handlers/AgentReprovisionTaskHandler.h"

#include <cstdint>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/handlers/HandlerSupport.h"
#include "Agent.Service.Lib/provisioning/ProvisionWork.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"
#include "core/threading/WaitProvider.h"

using ywAsyncRpcCommon::AgentMessage_t;

utf_string AgentReprovisionTaskHandler::GetMessageType() {
    return AgentMessageConstants::kTypeAgentReprovision;
}

bool AgentReprovisionTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                                     AgentMessage_t& response,
                                                     ywCore::event_handle_t shutdownEvent) {
    YW_LOG_WARN << "AgentReprovision message was received: " << request.ToString(true);

    TaskExecuter* executer = TaskExecuter::instance();
    bool recreateCert = false;
    TaskExecuter::FilterSessionFunc_t filter = [](const utf_string&) { return false; };
    const utf_string data = request.GetMessageData();
    if (!data.empty()) {
        const zv::rjson document = zv::rjson::parse(data);
        recreateCert = taskhandlers::MemberOf(document, "RecreateCert").to_bool();
        // Fractions, exponent forms and numbers beyond 32 bits are no
        // 32-bit integer: refused like any other non-number.
        const std::int32_t sessionsReset =
            taskhandlers::MemberOf(document, "SessionsReset").to_int32();
        if (sessionsReset == 1) {
            filter = [executer](const utf_string& deviceId) {
                return executer->IsAmsSuffixDeviceId(deviceId);
            };
        } else if (sessionsReset != 0) {
            filter = TaskExecuter::FilterSessionFunc_t();
        }
    }
    // Read before the work is made: a "Timeout" that is no number must not
    // leave a provisioning work running behind the error response.
    const DWORD waitMs = request.GetTimeoutMs();

    const ProvisionWork_sp_t work = executer->CreateProvisionWork(filter, recreateCert);

    ywCore::WaitProvider wait;
    wait.callerName = __PRETTY_FUNCTION__;
    ywCore::event_handle_t handles[2] = {work->GetCompletionEvent(), shutdownEvent};
    const bool withShutdown = static_cast<bool>(shutdownEvent);
    if (wait.Wait(withShutdown ? 2 : 1, handles, waitMs, withShutdown) ==
        ywCore::WaitProvider::shutdown) {
        return false;
    }

    const auto result = work->GetLastResult();
    auto json = zv::rjson::object();
    json.add("ProvisionCode", static_cast<std::uint32_t>(static_cast<std::uint64_t>(result.code)));
    json.add("ProvisionMessage", result.message);
    const utf_string text = json.write();
    YW_LOG_VERBOSE << "JSON: " << text;

    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    response.SetMessageData(text);
    return true;
}
