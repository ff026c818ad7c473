#include "Agent.Service.Lib/interim/RoutingStandIns.h"

#include "core/errors/exceptions.h"

bool NoPluginRegistry::IsPluginRegistered(const utf_string& /*pluginId*/, bool& enabled) {
    enabled = false;
    return false;
}

WorkerProcessProxy_t NoPluginRegistry::GetWorkerProcessProxy(const utf_string& pluginId,
                                                             bool /*notifyWpc*/) {
    throw w32_exception("plugin [" + pluginId + "] is not registered", 2);
}

utf_string NoPluginRegistry::FindWpcByDeviceID(const utf_string& /*deviceId*/) {
    return utf_string();
}
