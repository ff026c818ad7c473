#pragma once
// What a plug-in's controller sees of the worker process manager.
#include "Agent.Service.Lib/plugins/IPluginHost.h"
#include "Agent.Service.Lib/plugins/PluginManifest.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

// The back-off between failed starts of a plug-in, in seconds.
struct PluginRestartTimer_t {
    double maxTimeout = 1800.0;
    double multiplier = 2.0;
    double firstRetryTime = 60.0;
};

class IWorkerProcessManager {
public:
    virtual ~IWorkerProcessManager() = default;

    // The agent the plug-ins are supervised for.
    virtual IPluginHost& GetHost() = 0;
    // Runs the manager thread's wake-up at once.
    virtual int Wakeup() = 0;
    // Signalled when the manager's thread stops; ends the controllers' waits.
    virtual ywCore::event_handle_t GetShutdownEvent() = 0;
    virtual void AddIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) = 0;
    virtual bool RemoveIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) = 0;
    // Called when a preload plug-in registered with a new device ID: true
    // when the stored preload reference already refers to that process.
    virtual bool EnsurePreload(const utf_string& pluginId, const utf_string& deviceId) = 0;
    virtual PluginManifest_t GetPluginInfo(const utf_string& pluginId) = 0;
    virtual PluginRestartTimer_t GetPluginRestartTimer() = 0;
    virtual double GetIdleShutdownTimeout() = 0;
    virtual DWORD GetWaitRegisterTimeout() = 0;
};
