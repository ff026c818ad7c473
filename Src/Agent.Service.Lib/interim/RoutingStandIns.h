#pragma once
// Stand-ins of what message routing needs of plug-in supervision: the
// registry knows no plug-in, so every message for a plug-in is answered
// with "is not registered"; plug-in sends are plain send works on the
// plug-in route. Plug-in supervision replaces both.
#include "Agent.Service.Lib/AgentState.h"
#include "core/threading/threadwork.h"

class NoPluginRegistry : public IPluginRegistry {
public:
    bool IsPluginRegistered(const utf_string& pluginId, bool& enabled) override;
    // Throws w32_exception 2: there is no plug-in to have.
    WorkerProcessProxy_t GetWorkerProcessProxy(const utf_string& pluginId, bool notifyWpc) override;
    utf_string FindWpcByDeviceID(const utf_string& deviceId) override;
};

// The send work of a message for a plug-in: an agent send work on the route.
ywCore::threadwork_ptr_t MakePluginSendWork(IAgentState& state,
                                            const ywAsyncRpcCommon::AgentMessage_t& message,
                                            const MessageRoutingInfo_t& route,
                                            bool sendFailureResponse, bool ignoreNotConnected);
