#pragma once
// The plug-ins the agent knows from their manifests, as message routing
// sees them.
#include "Agent.Service.Lib/plugins/WorkerProcessProxy.h"
#include "core/base/types.h"

class IPluginRegistry {
public:
    virtual ~IPluginRegistry() = default;

    // Whether a manifest is known for the plug-in id (without regard to
    // case); `enabled` then tells whether the plug-in may be used.
    virtual bool IsPluginRegistered(const utf_string& pluginId, bool& enabled) = 0;
    // A usage reference to the plug-in's running process, started and
    // waited for when needed. Throws when the plug-in cannot be had.
    // notifyWpc: releasing the reference counts as plug-in activity.
    virtual WorkerProcessProxy_t GetWorkerProcessProxy(const utf_string& pluginId,
                                                       bool notifyWpc) = 0;
    // The id of the plug-in whose current process has this device ID
    // (without regard to case); empty when no plug-in has it.
    virtual utf_string FindWpcByDeviceID(const utf_string& deviceId) = 0;
};
