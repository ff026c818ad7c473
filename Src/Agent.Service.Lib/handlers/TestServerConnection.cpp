#include "Agent.Service.Lib/handlers/TestServerConnection.h"

#include <cstdint>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/handlers/ConnectionInfoJson.h"
#include "Agent.Service.Lib/handlers/HandlerSupport.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"

namespace amc = AgentMessageConstants;
using ywAsyncRpcCommon::AgentMessage_t;

namespace {

// Nothing to try: no host name and no IP address.
constexpr std::uint32_t kNoEndpoint = 38;

// Gives a test client to the executer's deferred list when it goes.
struct HandOver {
    TaskExecuter& executer;
    const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t& client;
    ~HandOver() {
        executer.GetDeferredErrorClients().Submit(client, executer.DeferConnectionTimeout_s());
    }
};

}  // namespace

utf_string TestServerConnection::GetMessageType() {
    return amc::kTypeTestServerConnection;
}

ProvisionClientLib::ConnectionInfo_t TestServerConnection::ParseMessage(
    const AgentMessage_t& request) {
    return ConnectionInfoFromJson(zv::rjson::parse(request.GetMessageData()));
}

bool TestServerConnection::GetResponseMessage(const AgentMessage_t& request,
                                              AgentMessage_t& response,
                                              ywCore::event_handle_t shutdownEvent) {
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    utf_string status = amc::kStatusValidResponse;
    utf_string text;
    std::uint32_t errorCode = 0;

    se_exception_initializer guard;
    try {
        const auto targets = ParseMessage(request).GetConnectionTargets();
        errorCode = kNoEndpoint;
        TaskExecuter& executer = *TaskExecuter::instance();
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const auto& target = targets[i];
            const bool last = i + 1 == targets.size();
            try {
                auto client = executer.GetConnectionController().ManufactureTestClient(
                    target, m_stepTimeoutMs, shutdownEvent);
                // The deferred list owns the client once the test is done with
                // it, whatever the outcome, and disposes of it when its time
                // has passed; a test never destroys one itself. Handing it
                // over unbinds it, so that comes after the ping.
                const HandOver handOver{executer, client};
                // The ping tells the client's observers it is connected.
                const utf_string reply =
                    client->ping(static_cast<long>(m_stepTimeoutMs), shutdownEvent);
                client->Unbind();
                text += "Ping [" + reply + "]";
                errorCode = 0;
            } catch (...) {
                if (last) throw;
                YW_LOG_INFO << "Ping failed for [" << target.address
                            << "]. Retrying with next available.";
            }
        }
    }
    YW_GUARD_CATCH(guard)

    if (taskhandlers::TakeGuardFailure(guard, errorCode, text, "")) {
        status = amc::kStatusErrorProcessingRequest;
    }
    taskhandlers::SetErrorCodeAnswer(response, errorCode, text, status);
    return true;
}
