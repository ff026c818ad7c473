#pragma once
// The plug-ins the agent knows from their manifests, as message routing
// sees them.
#include "Agent.Service.Lib/plugins/PluginMessageQueue.h"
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
    // The same for a message, without waiting on the caller's thread: the
    // reference at once (kReady) when the plug-in is registered and no
    // message waits for it; otherwise the delivery (made then) waits for the
    // plug-in's registration and is called once with the reference or with
    // the error that ended its wait (kQueued), or nothing waits because too
    // many do (kFull). Throws as GetWorkerProcessProxy when the plug-in cannot be
    // had at all. A registry that starts nothing hands out the reference at
    // once.
    virtual PluginMessageQueue::Admission_t ProxyOrWait(
        const utf_string& pluginId, bool notifyWpc,
        const PluginMessageQueue::DeliveryMaker_t& makeDelivery, WorkerProcessProxy_t& proxy) {
        (void)makeDelivery;
        proxy = GetWorkerProcessProxy(pluginId, notifyWpc);
        return PluginMessageQueue::Admission_t::kReady;
    }
    // The id of the plug-in whose current process has this device ID
    // (without regard to case); empty when no plug-in has it.
    virtual utf_string FindWpcByDeviceID(const utf_string& deviceId) = 0;
};
