#pragma once
// "SetNewServerConnection": the server moves the agent to other connections,
// naming the ones to add ("connect") and the device IDs of those to drop
// ("disconnect"), or sending a single description that becomes the only
// target. The new list is written as the "target" section through a policy
// template, every plug-in is unloaded and the server connections restart,
// cancelling the tasks of the sessions to the servers concerned. Only a
// failure is answered ({"errorCode", "errorMessage"}).
#include <functional>
#include <set>
#include <vector>

#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "core/base/types.h"
#include "core/text/lessiPred.h"

class ConnectionController_t;

class SetNewServerConnection : public IAgentTaskHandler {
public:
    static constexpr DWORD kDefaultUnloadWaitMs = 30000;

    struct Request_t {
        std::vector<utf_string> disconnect;
        ProvisionClientLib::ConnectionsList_t connect;
    };
    // Device IDs, without regard to case.
    using AffectedIds_t = std::set<utf_string, zv::string::lessiPred>;

    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // True (answer) only when something failed.
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;

    static Request_t ParseMessage(const ywAsyncRpcCommon::AgentMessage_t& request);
    // Every disconnect text and the device ID of every connect entry.
    static AffectedIds_t AffectedIds(const Request_t& request);
    // The connect entries; with something to disconnect, also the
    // controller's current targets that are not affected, sorted by
    // priority.
    static ProvisionClientLib::ConnectionsList_t NewTargets(const Request_t& request,
                                                            const AffectedIds_t& affected,
                                                            ConnectionController_t& controller);
    // Accepts the sessions to the servers concerned: a server session
    // (`isServerSession`) whose device ID without suffix is affected, or
    // every server session when nothing is.
    static ywAsyncRpcCommon::TaskManager::FilterSessionFunc_t SessionFilter(
        AffectedIds_t affected, std::function<bool(const utf_string&)> isServerSession);
};
