#include "Agent.Service.Lib/handlers/PluginDescriptors.h"

#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"

zv::rjson MakePluginDescriptor(const PluginManifest_t& manifest) {
    auto descriptor = zv::rjson::object();
    descriptor.add("id", manifest.id)
        .add("name", manifest.name)
        .add("version", manifest.version)
        .add("processType", manifest.processType);
    return descriptor;
}

zv::rjson GetPluginDescriptor(const utf_string& pluginId) {
    return MakePluginDescriptor(
        TaskExecuter::instance()->GetWorkerProcessManager().GetPluginInfo(pluginId));
}

zv::rjson GetPluginListDescriptor() {
    // A copy taken under the manager's lock: plug-ins added or removed
    // meanwhile do not disturb the answer.
    const auto manifests = TaskExecuter::instance()->GetWorkerProcessManager().GetPluginsInfo();
    auto plugins = zv::rjson::array();
    for (const auto& entry : manifests) plugins.push_back(MakePluginDescriptor(entry.second));
    auto list = zv::rjson::object();
    list.add("plugins", plugins);
    return list;
}
