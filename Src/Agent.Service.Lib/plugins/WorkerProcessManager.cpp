#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <sstream>

#include "Agent.Interprocess.Comm/MqBase.h"
#include "AsyncRpcCommon/Limits.h"
#include "AsyncRpcCommon/data/MessageFiles.h"
#include "AsyncRpcCommon/service/StartReport.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/FileTrust.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/settings/PluginManifestIterator.h"
#include "core/settings/paths.h"
#include "core/text/rjson.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/Stopwatch.h"
#include "core/threading/ThreadpoolDynamic.h"

namespace fs = boost::filesystem;

namespace {

using Lock = std::lock_guard<ywCore::RecursiveMutex>;

// What the agent runs as root is named by these files: only root or the
// agent's own user may own them, and nobody else may write them
// (ywCore::IsTrustedOwnerAndMode).
utf_string UntrustedText(const struct stat& status) {
    return "], untrusted owner [" + std::to_string(status.st_uid) + "] or mode [" +
           ywCore::OctalMode(status.st_mode) + "]";
}

}  // namespace

// The registry as message routing asks it.
class WorkerProcessManager::Registry_t : public IPluginRegistry {
public:
    explicit Registry_t(WorkerProcessManager& manager) : m_manager(manager) {}
    bool IsPluginRegistered(const utf_string& pluginId, bool& enabled) override {
        return m_manager.IsPluginRegistered(pluginId, enabled);
    }
    WorkerProcessProxy_t GetWorkerProcessProxy(const utf_string& pluginId,
                                               bool notifyWpc) override {
        return m_manager.GetWorkerProcessProxy(pluginId, notifyWpc);
    }
    PluginMessageQueue::Admission_t ProxyOrWait(
        const utf_string& pluginId, bool notifyWpc,
        const PluginMessageQueue::DeliveryMaker_t& makeDelivery,
        WorkerProcessProxy_t& proxy) override {
        return m_manager.GetWpcByName(pluginId)->ProxyOrWait(m_manager.GetWaitRegisterTimeout(),
                                                             notifyWpc, makeDelivery, proxy);
    }
    utf_string FindWpcByDeviceID(const utf_string& deviceId) override {
        const auto controller = m_manager.FindWpcByDeviceID(deviceId);
        return controller ? controller->GetId() : utf_string();
    }

private:
    WorkerProcessManager& m_manager;
};

WorkerProcessManager::WorkerProcessManager(IPluginHost& host, ControllerFactory_t factory)
    : m_host(host),
      m_factory(std::move(factory)),
      m_pluginRegistry(std::make_unique<Registry_t>(*this)) {}

WorkerProcessManager::~WorkerProcessManager() {
    // The thread calls into this object's hooks: it must end first.
    StopThread(10000);
    std::map<utf_string, WorkerProcessProxy_t, zv::string::lessiPred> preloaded;
    std::map<utf_string, WorkerProcessController_ptr_t, zv::string::lessiPred> registry;
    {
        Lock lock(m_lock);
        preloaded.swap(m_preloaded);
        registry.swap(m_registry);
    }
    // Released outside the lock: preload proxies first, while their
    // controllers still exist.
    preloaded.clear();
    registry.clear();
}

void WorkerProcessManager::SetControllerFactory(ControllerFactory_t factory) {
    Lock lock(m_lock);
    m_factory = std::move(factory);
}

void WorkerProcessManager::SetPreloadRetryDelay(DWORD ms) {
    m_preloadRetryDelay.store(ms);
}

WorkerProcessController_ptr_t WorkerProcessManager::MakeController(
    const PluginManifest_t& manifest) {
    if (m_factory) return m_factory(*this, manifest);
    return std::make_shared<WorkerProcessController>(*this, manifest);
}

IPluginHost& WorkerProcessManager::GetHost() {
    return m_host;
}

int WorkerProcessManager::Wakeup() {
    return EasyThreadImpl::Wakeup();
}

ywCore::event_handle_t WorkerProcessManager::GetShutdownEvent() {
    return EasyThreadImpl::GetShutdownEvent();
}

void WorkerProcessManager::AddIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) {
    m_host.AddIpcEndpoint(protocol, endpoint);
}

bool WorkerProcessManager::RemoveIpcEndpoint(const utf_string& protocol,
                                             const utf_string& endpoint) {
    return m_host.RemoveIpcEndpoint(protocol, endpoint);
}

PluginManifest_t WorkerProcessManager::GetPluginInfo(const utf_string& pluginId) {
    YW_LOG_INFO << "plugin [" << pluginId << "]";
    return GetWpcByName(pluginId)->GetManifest();
}

PluginRestartTimer_t WorkerProcessManager::GetPluginRestartTimer() {
    Lock lock(m_lock);
    return m_restartTimer;
}

double WorkerProcessManager::GetIdleShutdownTimeout() {
    Lock lock(m_lock);
    return m_idleShutdownTimeout;
}

DWORD WorkerProcessManager::GetWaitRegisterTimeout() {
    return m_waitRegisterTimeout.load();
}

DWORD WorkerProcessManager::SetWaitRegisterTimeout(DWORD ms) {
    const DWORD previous = m_waitRegisterTimeout.exchange(ms);
    YW_LOG_VERBOSE << "timeout [" << ms << "], returns [" << previous << "]";
    return previous;
}

DWORD WorkerProcessManager::SetDefaultWaitTimeout(DWORD ms) {
    return SetInterval(ms);
}

double WorkerProcessManager::SetIdleShutdownTimeout(double seconds) {
    Lock lock(m_lock);
    const double previous = m_idleShutdownTimeout;
    m_idleShutdownTimeout = seconds;
    YW_LOG_VERBOSE << "timeout [" << seconds << "], returns [" << previous << "]";
    return previous;
}

void WorkerProcessManager::SetPluginRestartTimer(const PluginRestartTimer_t& timer) {
    Lock lock(m_lock);
    m_restartTimer = timer;
}

WorkerProcessController_ptr_t WorkerProcessManager::GetWpcByName(const utf_string& pluginId) {
    {
        Lock lock(m_lock);
        const auto it = m_registry.find(pluginId);
        if (it != m_registry.end()) return it->second;
    }
    const utf_string text =
        utf_string(__PRETTY_FUNCTION__) + " - plugin [" + pluginId + "] does not exist.";
    YW_LOG_WARN << text;
    throw ywException(22, text);
}

WorkerProcessController_ptr_t WorkerProcessManager::FindWpcByDeviceID(const utf_string& deviceId) {
    Lock lock(m_lock);
    for (const auto& entry : m_registry) {
        if (entry.second && boost::iequals(entry.second->GetDeviceID(), deviceId)) {
            return entry.second;
        }
    }
    return nullptr;
}

bool WorkerProcessManager::IsPluginRegistered(const utf_string& pluginId, bool& enabled) {
    Lock lock(m_lock);
    enabled = m_disabled.find(pluginId) == m_disabled.end();
    return m_registry.find(pluginId) != m_registry.end();
}

WorkerProcessManager::PluginIdSet_t WorkerProcessManager::CollectPluginIds(bool workerProcessOnly) {
    Lock lock(m_lock);
    PluginIdSet_t ids;
    for (const auto& entry : m_registry) {
        if (!workerProcessOnly || (entry.second && entry.second->HasWorkerProcessProxy())) {
            ids.insert(entry.first);
        }
    }
    return ids;
}

WorkerProcessManager::PluginIdSet_t WorkerProcessManager::GetPluginIds() {
    return CollectPluginIds(false);
}

WorkerProcessManager::PluginsInfo_t WorkerProcessManager::GetPluginsInfo() {
    PluginsInfo_t info;
    {
        Lock lock(m_lock);
        for (const auto& entry : m_registry) info.emplace(entry.first, entry.second->GetManifest());
    }
    YW_LOG_INFO << "returns [" << info.size() << "] plugin(s)";
    return info;
}

utf_string WorkerProcessManager::GetPluginExecutablePath(const utf_string& pluginId) {
    return GetWpcByName(pluginId)->GetExecutablePath();
}

WorkerProcessProxy_t WorkerProcessManager::GetWorkerProcessProxy(const utf_string& pluginId,
                                                                 bool notify) {
    const auto controller = GetWpcByName(pluginId);
    return controller->GetWorkerProcessProxy(GetWaitRegisterTimeout(), GetShutdownEvent(), notify);
}

void WorkerProcessManager::NotifyActivity(const utf_string& deviceId) {
    if (const auto controller = FindWpcByDeviceID(deviceId)) controller->TouchLastActivity();
}

IPluginRegistry& WorkerProcessManager::GetPluginRegistry() {
    return *m_pluginRegistry;
}

std::size_t WorkerProcessManager::LoadPluginsInfo(PluginIdList_t& newIds) {
    se_exception_initializer guard;
    try {
        const fs::path directory = m_host.GetPluginsDirectory();
        YW_LOG_INFO << "directory [" << directory.string() << "]";
        struct stat status {};
        if (::stat(directory.c_str(), &status) != 0) {
            throw w32_exception("plugins directory [" + directory.string() + "], errno [" +
                                    std::to_string(errno) + "]",
                                static_cast<DWORD>(errno));
        }
        if (!ywCore::IsTrustedOwnerAndMode(status)) {
            YW_LOG_ERROR << "plugins directory [" << directory.string() << UntrustedText(status);
            Lock lock(m_lock);
            return m_registry.size();
        }
        // This scan's manifests by id, compared without case as the
        // registry compares them, so that "p" and "P" are one plug-in.
        std::map<utf_string, PluginManifest_t, zv::string::lessiPred> scanned;
        fs::directory_iterator it(directory);
        const fs::directory_iterator end;
        for (ywCore::PluginManifestIterator::SkipToNextManifest(it); it != end;
             ++it, ywCore::PluginManifestIterator::SkipToNextManifest(it)) {
            const utf_string name = it->path().filename().string();
            se_exception_initializer fileGuard;
            try {
                const utf_string fullPath = it->path().string();
                utf_string text;
                {
                    const int fd = ::open(fullPath.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0) {
                        YW_LOG_WARN << "failed to load file [" << fullPath << "], errno [" << errno
                                    << "]";
                        continue;
                    }
                    struct FdCloser {
                        int fd;
                        ~FdCloser() { ::close(fd); }
                    } closer{fd};
                    struct stat fileStatus {};
                    if (::fstat(fd, &fileStatus) != 0 || !S_ISREG(fileStatus.st_mode)) {
                        YW_LOG_WARN << "failed to load file [" << fullPath << "], errno [" << errno
                                    << "]";
                        continue;
                    }
                    if (!ywCore::IsTrustedOwnerAndMode(fileStatus)) {
                        YW_LOG_WARN << "ignoring manifest [" << name << UntrustedText(fileStatus);
                        continue;
                    }
                    char buffer[8192];
                    for (;;) {
                        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
                        if (n == 0) break;
                        if (n < 0) {
                            if (errno == EINTR) continue;
                            break;
                        }
                        text.append(buffer, static_cast<std::size_t>(n));
                        if (text.size() > ywAsyncRpcCommon::kMaxMemoryDataBytes) {
                            throw w32_exception(
                                "manifest [" + fullPath + "] exceeds the limit of [" +
                                    std::to_string(ywAsyncRpcCommon::kMaxMemoryDataBytes) +
                                    "] bytes",
                                27);
                        }
                    }
                }
                YW_LOG_VERBOSE << "plugin file [" << fullPath << "], registry: " << text;
                const PluginManifest_t manifest = PluginManifest_t::Read(zv::rjson::parse(text));
                Lock lock(m_lock);
                if (m_registry.find(manifest.id) != m_registry.end()) {
                    YW_LOG_INFO << "ignoring manifest [" << name << "], plugin with id ["
                                << manifest.id << "] already loaded";
                    continue;
                }
                const auto found = scanned.find(manifest.id);
                if (found == scanned.end()) {
                    scanned.emplace(manifest.id, manifest);
                } else if (boost::iequals(
                               name,
                               manifest.id + ywCore::PluginManifestIterator::kManifestSuffix)) {
                    YW_LOG_WARN << "plugin [" << manifest.id
                                << "] already loaded, but another manifest [" << name
                                << "] found, replacing";
                    found->second = manifest;
                }
            }
            YW_GUARD_CATCH(fileGuard)
        }
        Lock lock(m_lock);
        for (const auto& entry : scanned) {
            m_registry[entry.second.id] = MakeController(entry.second);
            newIds.push_back(entry.second.id);
        }
    }
    YW_GUARD_CATCH(guard)
    Lock lock(m_lock);
    return m_registry.size();
}

std::size_t WorkerProcessManager::RefreshPluginsInfo() {
    PluginIdList_t ids;
    LoadPluginsInfo(ids);
    for (const auto& id : ids) {
        bool preload = false;
        {
            Lock lock(m_lock);
            const auto it = m_registry.find(id);
            preload = it != m_registry.end() && IsPreloadPlugin_nolock(id, it->second);
        }
        if (preload) PreloadPluginRetry(id, m_host.GetShutdownEvent());
    }
    YW_LOG_INFO << "Loaded [" << ids.size() << "] new plugins.";
    return ids.size();
}

int WorkerProcessManager::Start() {
    YW_SCOPE_TRACE(ywCore::logger::info);
    // Reports of plug-ins whose end an earlier run did not see.
    ywAsyncRpcCommon::RemoveStartReports(zvIPC::MqBase::SocketFolder());
    const auto mode = m_host.ExecutionMode();
    if (mode != 1 && mode != 2) {
        PluginIdList_t ids;
        LoadPluginsInfo(ids);
    }
    // Attachments of messages for plug-ins may live under the plug-ins
    // directory.
    ywAsyncRpcCommon::AddMessageFileRoot(m_host.GetPluginsDirectory().string());
    const int result = StartThread() ? 1 : 0;
    Wakeup();
    PluginIdList_t preloads;
    {
        Lock lock(m_lock);
        CollectPreloadPlugins_nolock(preloads);
    }
    for (const auto& id : preloads) PreloadPluginAsync(id);
    SchedulePluginsMaintenance(60.0);
    return result;
}

DWORD WorkerProcessManager::Stop(DWORD waitMs) {
    YW_LOG_INFO << "wait [" << waitMs << "]";
    ywCore::BestResStopwatch elapsed(true);
    const ywCore::CountdownTimer_t countdown(waitMs);
    const DWORD result = StopThread(countdown.GetRemainingMs(100));
    // Messages waiting for a plug-in to register end as a caller's wait
    // ends at the manager's shut-down.
    std::map<utf_string, WorkerProcessController_ptr_t, zv::string::lessiPred> registry;
    {
        Lock lock(m_lock);
        registry = m_registry;
    }
    for (const auto& entry : registry) entry.second->AbandonWaitingMessages();
    const PluginIdSet_t ids = CollectPluginIds(false);
    const DWORD finite = waitMs == INFINITE ? INFINITE : waitMs + 100;
    const DWORD d = std::max(countdown.GetRemainingMs(0), finite);
    UnloadPlugins(ids, d <= 101 ? 50 : d / 2, d);
    YW_LOG_INFO << "completed with error code [" << result << "], elapsed ["
                << elapsed.GetElapsedSeconds() << "] sec(s)";
    return result;
}

DWORD WorkerProcessManager::GetWaitHandles(std::vector<ywCore::event_handle_t>& handles,
                                           counter_t counter) {
    Lock lock(m_lock);
    handles.reserve(m_registry.size() + 2);
    const DWORD index = EasyThreadImpl::GetWaitHandles(handles, counter);
    for (const auto& entry : m_registry) {
        if (auto handle = entry.second->GetProcessExitEvent()) handles.push_back(handle);
    }
    return index;
}

void WorkerProcessManager::OnWakeup(DWORD waitResult, counter_t counter) {
    std::map<utf_string, WorkerProcessController_ptr_t, zv::string::lessiPred> registry;
    {
        Lock lock(m_lock);
        registry = m_registry;
    }
    for (const auto& entry : registry) {
        se_exception_initializer guard;
        try {
            entry.second->OnWakeup(waitResult, counter);
        }
        YW_GUARD_CATCH(guard)
        if (guard.size() != 0) {
            YW_LOG_ERROR << "failed to process controller [" << entry.first
                         << "], error: " << guard.GetErrorText();
            guard.Clear();
        }
    }
}

utf_string WorkerProcessManager::GetThreadName() {
    return "WorkerProcessManager";
}
