#pragma once
// Stand-in of what message routing needs of plug-in supervision: the
// registry knows no plug-in, so every message for a plug-in is answered
// with "is not registered". The worker process manager replaces it.
#include "Agent.Service.Lib/AgentState.h"

class NoPluginRegistry : public IPluginRegistry {
public:
    bool IsPluginRegistered(const utf_string& pluginId, bool& enabled) override;
    // Throws w32_exception 2: there is no plug-in to have.
    WorkerProcessProxy_t GetWorkerProcessProxy(const utf_string& pluginId, bool notifyWpc) override;
    utf_string FindWpcByDeviceID(const utf_string& deviceId) override;
};
