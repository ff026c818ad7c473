// Manually and remotely disabled plug-ins.
#include <mutex>
#include <string_view>

#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/errors/BasicException.h"
#include "core/logging/logsite.h"
#include "core/settings/XmlWriter.h"

namespace {

using Lock = std::lock_guard<ywCore::RecursiveMutex>;

// Every single separator ends a name, so adjacent separators give an empty
// name between them.
template <class Visit>
void SplitList(const utf_string& text, Visit visit) {
    utf_string name;
    const std::string_view separators(WorkerProcessManager::kDisabledListSeparators);
    for (const char c : text) {
        if (separators.find(c) != std::string_view::npos) {
            visit(name);
            name.clear();
        } else {
            name += c;
        }
    }
    visit(name);
}

utf_string Join(const WorkerProcessManager::PluginIdSet_t& ids) {
    utf_string text;
    bool first = true;
    for (const auto& id : ids) {
        if (!first) text += ",";
        text += id;
        first = false;
    }
    return text;
}

}  // namespace

void WorkerProcessManager::SetDisabledPlugins(DisabledPlugins_t& plugins,
                                              const utf_string& remotely,
                                              const utf_string& manually) {
    for (auto& entry : plugins) entry.second = DisabledFlags_t();
    if (!manually.empty()) {
        SplitList(manually, [&plugins](const utf_string& id) { plugins[id].manually = true; });
    }
    if (!remotely.empty()) {
        SplitList(remotely, [&plugins](const utf_string& id) { plugins[id].remotely = true; });
    }
    for (auto it = plugins.begin(); it != plugins.end();) {
        if (!it->second.manually && !it->second.remotely) {
            YW_LOG_INFO << "Plugin [" << it->first << "] no longer disabled.";
            it = plugins.erase(it);
        } else {
            ++it;
        }
    }
}

void WorkerProcessManager::SetDisabledPlugins(const utf_string& remotely,
                                              const utf_string& manually) {
    PluginIdList_t preloads;
    // Dropped preload references are released after the lock.
    std::list<WorkerProcessProxy_t> released;
    {
        Lock lock(m_lock);
        YW_LOG_INFO << "Per cfg, plugins disabled remotely [" << remotely << "], manually ["
                    << manually << "]";
        SetDisabledPlugins(m_disabled, remotely, manually);
        for (const auto& entry : m_disabled) {
            const auto it = m_preloaded.find(entry.first);
            if (it == m_preloaded.end()) continue;
            released.push_back(std::move(it->second));
            m_preloaded.erase(it);
            YW_LOG_INFO << "Previously preloaded plugin [" << entry.first << "] was disabled.";
        }
        CollectPreloadPlugins_nolock(preloads);
    }
    released.clear();
    for (const auto& id : preloads) PreloadPluginAsync(id);
}

WorkerProcessManager::DisabledPluginSets_t WorkerProcessManager::GetDisabledPlugins() {
    DisabledPluginSets_t sets;
    Lock lock(m_lock);
    for (const auto& entry : m_disabled) {
        if (entry.second.remotely) {
            sets.first.insert(entry.first);
        } else if (entry.second.manually) {
            sets.second.insert(entry.first);
        }
    }
    return sets;
}

void WorkerProcessManager::UpdateRemotelyDisabledPlugins(
    const std::function<PluginIdSet_t(const PluginIdSet_t&)>& update) {
    // Reading, changing and storing are one step: two updates at once would
    // each change the list they read, and the later store would drop the
    // earlier change.
    std::lock_guard<std::mutex> updating(m_updateLock);
    const DisabledPluginSets_t current = GetDisabledPlugins();
    YW_LOG_INFO << "Request to update remotely disabled plugins will not change the list of "
                   "manually disabled plugins ["
                << Join(current.second) << "]";
    if (!update) throw std::bad_function_call();
    const PluginIdSet_t next = update(current.first);
    const bool same = next.size() == current.first.size() &&
                      std::equal(next.begin(), next.end(), current.first.begin());
    if (same) {
        YW_LOG_INFO << "Request to update remotely disabled plugins does not change the current "
                       "state ["
                    << Join(current.first) << "]";
        return;
    }
    const utf_string joined = Join(next);
    // The configuration's XML cannot carry a NUL: refused before anything
    // changes, with the XML writer's own code and text.
    ywCore::xml::RequireNoNul("remotely_disabled_plugins", joined);
    YW_LOG_INFO << "Storing updated list of disabled plugins [" << joined << "].";
    ywAsyncRpcCommon::CMapXml document;
    ywAsyncRpcCommon::ConfigUtility::SetupConfigRoot(document, utf_string());
    document.SetValue("worker_process_manager", "remotely_disabled_plugins", joined);
    const ywAsyncRpcCommon::PolicyReturn_t result = ProcessPolicy(document);
    if (!result.error.empty()) {
        const utf_string text = "Failed to update config file; " +
                                ywAsyncRpcCommon::ProcessConfigBase::PolicyReturnToString(result);
        YW_LOG_ERROR << text;
        throw zv::basic_exception<std::string>(text);
    }
}

ywAsyncRpcCommon::PolicyReturn_t WorkerProcessManager::ProcessPolicy(
    const ywAsyncRpcCommon::CMapXml& document) {
    // The agent's own change: every section merges, under the configuration
    // lock like every other change of the file.
    const ywAsyncRpcCommon::IConfigProtection protection;
    return m_host.ProcessPolicy(document, protection);
}
