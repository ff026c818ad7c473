#pragma once
// "TestServerConnection": the server names one connection (host name, IP
// address, port, protocol, device IDs) and the agent tries each of its
// endpoints with a fresh messaging client of its own, registering with the
// hub as its ping. Neither the agent's targets, its configuration nor its
// running client loops are touched. The answer is always
// {"errorCode", "errorMessage"}: 0 when the last endpoint answered, 38 when
// there was nothing to try, the failure's code otherwise.
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "core/base/types.h"

class TestServerConnection : public IAgentTaskHandler {
public:
    static constexpr DWORD kDefaultStepTimeoutMs = 30000;

    // The wait for each client start and each registration.
    explicit TestServerConnection(DWORD stepTimeoutMs = kDefaultStepTimeoutMs)
        : m_stepTimeoutMs(stepTimeoutMs) {}

    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // Always answers (true); the event ends the waits of the test.
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;

    // The request's "MessageData" as one connection description; throws on
    // text that is no JSON or no description.
    static ProvisionClientLib::ConnectionInfo_t ParseMessage(
        const ywAsyncRpcCommon::AgentMessage_t& request);

private:
    const DWORD m_stepTimeoutMs;
};
