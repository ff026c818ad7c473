#pragma once
// The agent's registry and supervisor of plug-ins: one controller per
// plug-in id known from a manifest in the plug-ins directory, a thread that
// drives the controllers, preloads and unloads, the disabled lists and the
// clean-up of the plug-ins' log folders.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "Agent.Service.Lib/plugins/IPluginHost.h"
#include "Agent.Service.Lib/plugins/IPluginRegistry.h"
#include "Agent.Service.Lib/plugins/IWorkerProcessManager.h"
#include "Agent.Service.Lib/plugins/PluginManifest.h"
#include "Agent.Service.Lib/plugins/WorkerProcessController.h"
#include "Agent.Service.Lib/plugins/WorkerProcessProxy.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "core/base/types.h"
#include "core/text/lessiPred.h"
#include "core/threading/EasyThread.h"
#include "core/threading/RecursiveMutex.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {
class CMapXml;
}  // namespace ywAsyncRpcCommon

class WorkerProcessManager : public IWorkerProcessManager,
                             public ywCore::EasyThreadImpl,
                             public std::enable_shared_from_this<WorkerProcessManager> {
public:
    // Ids in the order they were added.
    using PluginIdList_t = std::list<utf_string>;
    using PluginIdSet_t = std::set<utf_string, zv::string::lessiPred>;
    using PluginsInfo_t = std::map<utf_string, PluginManifest_t, zv::string::lessiPred>;
    // An id is present only while one of its flags is set.
    struct DisabledFlags_t {
        bool manually = false;
        bool remotely = false;
    };
    using DisabledPlugins_t = std::map<utf_string, DisabledFlags_t, zv::string::lessiPred>;
    // First the remotely disabled ids, second those disabled only manually.
    using DisabledPluginSets_t = std::pair<PluginIdSet_t, PluginIdSet_t>;
    // Makes the controller of one plug-in; tests hand in scripted ones.
    using ControllerFactory_t = std::function<WorkerProcessController_ptr_t(
        IWorkerProcessManager& manager, const PluginManifest_t& manifest)>;

    // The characters the stored lists of disabled ids are split at.
    static constexpr char kDisabledListSeparators[] = ", \t\n";
    static constexpr int kPreloadAttempts = 3;
    static constexpr DWORD kPreloadRetryDelayMs = 30000;
    static constexpr std::size_t kMaxUnloadThreads = 32;

    // Without a factory the manager builds WorkerProcessController objects.
    explicit WorkerProcessManager(IPluginHost& host, ControllerFactory_t factory = {});
    // Stops the thread; the preload references are released with the maps.
    ~WorkerProcessManager() override;

    // Replaces the factory for plug-ins registered from now on.
    void SetControllerFactory(ControllerFactory_t factory);
    // Changes the preload retry pause (tests shorten it).
    void SetPreloadRetryDelay(DWORD ms);

    // What controllers see.
    IPluginHost& GetHost() override;
    int Wakeup() override;
    ywCore::event_handle_t GetShutdownEvent() override;
    void AddIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) override;
    bool RemoveIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) override;
    bool EnsurePreload(const utf_string& pluginId, const utf_string& deviceId) override;
    PluginManifest_t GetPluginInfo(const utf_string& pluginId) override;
    PluginRestartTimer_t GetPluginRestartTimer() override;
    double GetIdleShutdownTimeout() override;
    DWORD GetWaitRegisterTimeout() override;

    // Reads the manifests (not in provisioning or upgrade mode), starts the
    // thread, preloads and schedules the log-folder maintenance.
    virtual int Start();
    // Stops the thread and unloads every plug-in within about the wait.
    virtual DWORD Stop(DWORD waitMs);
    virtual DisabledPluginSets_t GetDisabledPlugins();
    virtual PluginIdSet_t GetPluginIds();
    // Stores the remote list the function makes of the current one, one
    // update at a time; throws zv::basic_exception when the configuration
    // cannot be updated, and w32_exception 22, changing nothing, for a list
    // holding a NUL.
    virtual void UpdateRemotelyDisabledPlugins(
        const std::function<PluginIdSet_t(const PluginIdSet_t&)>& update);
    virtual ywAsyncRpcCommon::PolicyReturn_t ProcessPolicy(
        const ywAsyncRpcCommon::CMapXml& document);

    // Settings from the agent configuration.
    DWORD SetWaitRegisterTimeout(DWORD ms);
    // The thread's wake interval; returns the previous one.
    DWORD SetDefaultWaitTimeout(DWORD ms);
    double SetIdleShutdownTimeout(double seconds);
    void SetPluginRestartTimer(const PluginRestartTimer_t& timer);
    void SetDisabledPlugins(const utf_string& remotely, const utf_string& manually);
    // Rebuilds the flags of the map from the two list texts.
    static void SetDisabledPlugins(DisabledPlugins_t& plugins, const utf_string& remotely,
                                   const utf_string& manually);

    // Lookups. GetWpcByName throws ywException 22 for an unknown id.
    WorkerProcessController_ptr_t GetWpcByName(const utf_string& pluginId);
    // The controller whose current device ID equals the given one without
    // regard to case; empty when none has it.
    WorkerProcessController_ptr_t FindWpcByDeviceID(const utf_string& deviceId);
    // Whether the id is registered; enabled is true when it is not disabled.
    bool IsPluginRegistered(const utf_string& pluginId, bool& enabled);
    PluginIdSet_t CollectPluginIds(bool workerProcessOnly);
    PluginsInfo_t GetPluginsInfo();
    utf_string GetPluginExecutablePath(const utf_string& pluginId);
    // Whether a plug-in's expanded log folder may be walked: a name that
    // expansion left relative, with an unexpanded reference, or that is the
    // root of the file system would reach far beyond the plug-in's logs.
    static bool IsAllowedLogFolder(const utf_string& expanded);
    // Starts the plug-in when needed and waits for its registration.
    WorkerProcessProxy_t GetWorkerProcessProxy(const utf_string& pluginId, bool notify);
    // Stamps the last activity of the plug-in with that device ID.
    void NotifyActivity(const utf_string& deviceId);
    // Scans the plug-ins directory; appends the new ids; returns the number
    // of registered plug-ins.
    std::size_t LoadPluginsInfo(PluginIdList_t& newIds);
    // Rescans and preloads new preload plug-ins; returns the number of new
    // plug-ins.
    std::size_t RefreshPluginsInfo();
    // The registry as message routing sees it.
    IPluginRegistry& GetPluginRegistry();

    // Preload and unload.
    void PreloadPluginAsync(const utf_string& pluginId);
    // Throws ywException " - failed to preload plugin [id]." when every
    // attempt failed or the stop event ended the retries.
    void PreloadPluginRetry(const utf_string& pluginId, const ywCore::event_handle_t& stopEvent);
    void PreloadPluginImpl(const utf_string& pluginId);
    bool UnloadPlugin(const utf_string& pluginId, DWORD waitMs);
    DWORD UnloadPlugins(const PluginIdSet_t& ids, DWORD waitMs, DWORD threadsWaitMs);

    // Log-folder maintenance.
    void SchedulePluginsMaintenance(double delaySeconds);
    // Cleans every plug-in's log folder once; returns the smallest positive
    // retention period met, or the largest finite double.
    double ClearPluginsLogFolders();
    // One run of the scheduled maintenance: cleans and schedules the next.
    void RunPluginsMaintenance();
    // A quarter of the shortest retention period, within 60 and 21600 s.
    static double NextMaintenanceDelay(double shortestRetention);

protected:
    DWORD GetWaitHandles(std::vector<ywCore::event_handle_t>& handles, counter_t counter) override;
    void OnWakeup(DWORD waitResult, counter_t counter) override;
    utf_string GetThreadName() override;

private:
    class Registry_t;

    bool IsPreloadPlugin_nolock(const utf_string& pluginId,
                                const WorkerProcessController_ptr_t& controller);
    void CollectPreloadPlugins_nolock(PluginIdList_t& ids);
    DWORD UnloadPluginsImpl(const PluginIdSet_t& ids, DWORD waitMs, DWORD threadsWaitMs);
    WorkerProcessController_ptr_t MakeController(const PluginManifest_t& manifest);

    IPluginHost& m_host;
    ywCore::RecursiveMutex m_lock;
    // One update of the remote list at a time, from reading it to storing
    // it; taken before m_lock and the configuration lock, never under them.
    std::mutex m_updateLock;
    ControllerFactory_t m_factory;
    std::map<utf_string, WorkerProcessController_ptr_t, zv::string::lessiPred> m_registry;
    std::map<utf_string, WorkerProcessProxy_t, zv::string::lessiPred> m_preloaded;
    DisabledPlugins_t m_disabled;
    double m_idleShutdownTimeout = 30.0;
    std::atomic<DWORD> m_waitRegisterTimeout{60000};
    std::atomic<DWORD> m_preloadRetryDelay{kPreloadRetryDelayMs};
    PluginRestartTimer_t m_restartTimer;
    std::unique_ptr<Registry_t> m_pluginRegistry;
};
