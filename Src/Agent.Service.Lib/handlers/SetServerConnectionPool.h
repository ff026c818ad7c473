#pragma once
// "SetServerConnectionPool": the server sends the pool of connections the
// agent may use ("configTargets"). The agent keeps those of its current
// targets that are active (status "1") in place of the same pool entry and
// writes the result as its "target" section through a policy template; the
// configuration read again hands the list to the connection controller.
// Plug-ins and running connections are left alone. Always answers
// {"errorCode", "errorMessage"}.
#include <cstdint>

#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "core/base/types.h"

class ConnectionController_t;

class SetServerConnectionPool : public IAgentTaskHandler {
public:
    // Template and configuration errors.
    static constexpr std::uint32_t kConfigError = 34;

    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // Always answers (true).
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;

    // The pool, sorted by priority without duplicates; absent or null
    // "configTargets" is an empty pool.
    static ProvisionClientLib::ConnectionsList_t ParseMessage(
        const ywAsyncRpcCommon::AgentMessage_t& request);
    // The pool with the controller's active targets merged in.
    static ProvisionClientLib::ConnectionsList_t MergedTargets(
        ProvisionClientLib::ConnectionsList_t pool, ConnectionController_t& controller);

    // The policy template of a target list: the root "configuration" with
    // only the "target" section, none for an empty list.
    static ywAsyncRpcCommon::CMapXml TargetsTemplate(
        const ProvisionClientLib::ConnectionsList_t& targets);
    // Writes the template of the list and applies it to the agent's
    // configuration. On failure returns kConfigError with the text.
    static std::uint32_t ApplyTargets(const ProvisionClientLib::ConnectionsList_t& targets,
                                      utf_string& errorText);
};
