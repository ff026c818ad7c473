// Preloading and unloading plug-ins.
#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <memory>
#include <sstream>
#include <thread>

#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/threading/AtomicCounter.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/Stopwatch.h"
#include "core/threading/ThreadpoolDynamic.h"

namespace {

using Lock = std::lock_guard<ywCore::RecursiveMutex>;

constexpr char kDiscoveryId[] = "Discovery";

DWORD AtLeast(DWORD value, DWORD minimum) {
    return value < minimum ? minimum : value;
}

}  // namespace

bool WorkerProcessManager::IsPreloadPlugin_nolock(const utf_string& pluginId,
                                                  const WorkerProcessController_ptr_t& controller) {
    if (!controller || !controller->GetManifest().IsPreload()) return false;
    if (m_disabled.find(pluginId) != m_disabled.end()) {
        YW_LOG_INFO << "Plugin [" << pluginId << "] is disabled.";
        return false;
    }
    if (!controller->HasWorkerProcessProxy()) {
        YW_LOG_VERBOSE << "ignoring plugin preload [" << pluginId << "]";
        return false;
    }
    return true;
}

void WorkerProcessManager::CollectPreloadPlugins_nolock(PluginIdList_t& ids) {
    ids.clear();
    for (const auto& entry : m_registry) {
        if (IsPreloadPlugin_nolock(entry.first, entry.second)) ids.push_back(entry.first);
    }
}

bool WorkerProcessManager::EnsurePreload(const utf_string& pluginId, const utf_string& deviceId) {
    bool preloaded = false;
    {
        Lock lock(m_lock);
        const auto it = m_preloaded.find(pluginId);
        preloaded = it != m_preloaded.end() && it->second.GetDeviceID() == deviceId;
    }
    if (!preloaded) PreloadPluginAsync(pluginId);
    YW_LOG_INFO << "plugin [" << pluginId << "], device ID [" << deviceId << "], preloaded ["
                << (preloaded ? 1 : 0) << "]";
    return preloaded;
}

void WorkerProcessManager::PreloadPluginAsync(const utf_string& pluginId) {
    YW_LOG_INFO << "plugin [" << pluginId << "]";
    std::weak_ptr<WorkerProcessManager> self = weak_from_this();
    m_host.SubmitWork(std::make_shared<ywCore::ThreadWorkFunc_t>(
        "PreloadPluginAsync", [self, pluginId](ywCore::event_handle_t stopEvent) {
            if (auto manager = self.lock()) manager->PreloadPluginRetry(pluginId, stopEvent);
        }));
}

void WorkerProcessManager::PreloadPluginRetry(const utf_string& pluginId,
                                              const ywCore::event_handle_t& stopEvent) {
    const DWORD delay = m_preloadRetryDelay.load();
    YW_LOG_INFO << "plugin [" << pluginId << "], wait handle [0x" << std::hex
                << reinterpret_cast<std::uintptr_t>(stopEvent.get()) << std::dec << "], retry ["
                << kPreloadAttempts << "], delay [" << delay << "] ms";
    se_exception_initializer guard;
    DWORD lastCode = 0;
    for (int i = 0; i < kPreloadAttempts; ++i) {
        guard.Clear();
        try {
            PreloadPluginImpl(pluginId);
            return;
        }
        YW_GUARD_CATCH(guard)
        lastCode = guard.GetErrorCode(0);
        YW_LOG_WARN << "plugin [" << pluginId << "], loop [" << i << " of " << kPreloadAttempts
                    << "], error: " << guard.GetErrorText();
        if (stopEvent) {
            // A signalled event, or one whose owner is gone, ends the retries.
            if (ywCore::WaitForSingleEvent(stopEvent, delay) != WAIT_TIMEOUT) break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
    }
    const utf_string text =
        utf_string(__PRETTY_FUNCTION__) + " - failed to preload plugin [" + pluginId + "].";
    YW_LOG_WARN << text;
    throw ywException(lastCode == 0 ? DWORD_ALL_BITS : lastCode, text);
}

void WorkerProcessManager::PreloadPluginImpl(const utf_string& pluginId) {
    YW_LOG_INFO << "plugin [" << pluginId << "]";
    ywCore::BestResStopwatch elapsed(true);
    const WorkerProcessProxy_t proxy = GetWorkerProcessProxy(pluginId, true);
    YW_LOG_INFO << "plugin [" << pluginId << "], device ID [" << proxy.GetDeviceID()
                << "] was loaded in [" << elapsed.GetElapsedSeconds() << "] second(s)";
    bool already = false;
    {
        Lock lock(m_lock);
        // An unload may have come while the process was awaited: a reference
        // kept for a plug-in no longer registered (or registered anew) would
        // hold its usage count until the manager goes.
        const auto registered = m_registry.find(pluginId);
        if (registered == m_registry.end() ||
            registered->second->GetUsageCounter() != proxy.GetCounter()) {
            YW_LOG_WARN << "plugin [" << pluginId << "], device ID [" << proxy.GetDeviceID()
                        << "] was unloaded while it was preloaded";
            return;
        }
        const auto it = m_preloaded.find(pluginId);
        if (it != m_preloaded.end() && it->second.GetDeviceID() == proxy.GetDeviceID()) {
            already = true;
        } else if (it != m_preloaded.end()) {
            it->second = proxy;
        } else {
            m_preloaded.emplace(pluginId, proxy);
        }
    }
    YW_LOG_INFO << "plugin [" << pluginId << "], device ID [" << proxy.GetDeviceID()
                << "], was already preloaded [" << (already ? 1 : 0) << "]";
}

bool WorkerProcessManager::UnloadPlugin(const utf_string& pluginId, DWORD waitMs) {
    YW_LOG_INFO << "plugin [" << pluginId << "], wait [" << waitMs << "]";
    ywCore::BestResStopwatch elapsed(true);
    WorkerProcessController_ptr_t controller;
    {
        // The preload reference is released outside the lock.
        WorkerProcessProxy_t preload;
        Lock lock(m_lock);
        const auto preloaded = m_preloaded.find(pluginId);
        if (preloaded != m_preloaded.end()) {
            preload = std::move(preloaded->second);
            m_preloaded.erase(preloaded);
        }
        const auto it = m_registry.find(pluginId);
        if (it != m_registry.end()) {
            controller = it->second;
            m_registry.erase(it);
        }
    }
    if (controller && controller->HasWorkerProcessProxy()) {
        controller->ShutdownWorkerProcess(waitMs);
        // The plug-in is gone: nothing waits for its registration any more.
        controller->Unload();
    }
    YW_LOG_INFO << "plugin [" << pluginId << "] returns [" << 1 << "], elapsed ["
                << elapsed.GetElapsedSeconds() << "] sec(s).";
    return true;
}

DWORD WorkerProcessManager::UnloadPlugins(const PluginIdSet_t& ids, DWORD waitMs,
                                          DWORD threadsWaitMs) {
    YW_LOG_INFO << "plugins count [" << ids.size() << "], wait [" << waitMs
                << "] ms, threads wait [" << threadsWaitMs << "] ms";
    ywCore::BestResStopwatch elapsed(true);
    const ywCore::CountdownTimer_t wait(waitMs);
    const ywCore::CountdownTimer_t threadsWait(threadsWaitMs);
    PluginIdSet_t first = ids;
    PluginIdSet_t last;
    const auto discovery = first.find(kDiscoveryId);
    if (discovery != first.end()) {
        last.insert(*discovery);
        first.erase(discovery);
    }
    DWORD result = first.empty() ? 0 : UnloadPluginsImpl(first, waitMs, threadsWaitMs);
    if (!last.empty()) {
        const DWORD second =
            UnloadPluginsImpl(last, wait.GetRemainingMs(100), threadsWait.GetRemainingMs(100));
        if (result == 0) result = second;
    }
    YW_LOG_INFO << "returns [" << result << "], elapsed [" << elapsed.GetElapsedSeconds()
                << "] sec(s)";
    return result;
}

DWORD WorkerProcessManager::UnloadPluginsImpl(const PluginIdSet_t& ids, DWORD waitMs,
                                              DWORD threadsWaitMs) {
    YW_LOG_INFO << "plugins count [" << ids.size() << "], wait [" << waitMs
                << "] ms, threads wait [" << threadsWaitMs << "] ms";
    ywCore::BestResStopwatch elapsed(true);
    const ywCore::CountdownTimer_t countdown(threadsWaitMs);
    DWORD result = 0;
    se_exception_initializer guard;
    try {
        if (!ids.empty()) {
            const int threads =
                static_cast<int>(std::min<std::size_t>(ids.size(), kMaxUnloadThreads));
            ywCore::ThreadpoolDynamic pool("WPM:Unload", 1, threads, 2147483647, nullptr);
            pool.start();
            // Works not yet finished, queued or running; its zero event is
            // the pool's "nothing left to run".
            const auto outstanding = std::make_shared<ywCore::AtomicCounter_t>();
            for (const auto& id : ids) {
                const DWORD perPlugin = AtLeast(std::min(waitMs, countdown.GetRemainingMs(0)), 100);
                outstanding->increment();
                pool.submitwork(std::make_shared<ywCore::ThreadWorkFunc_t>(
                    "UnloadPlugin", [this, id, perPlugin, outstanding](ywCore::event_handle_t) {
                        struct Done {
                            std::shared_ptr<ywCore::AtomicCounter_t> counter;
                            ~Done() { counter->decrement(); }
                        } done{outstanding};
                        UnloadPlugin(id, perPlugin);
                    }));
            }
            DWORD code = 0;
            for (;;) {
                code = outstanding->WaitForZero(countdown.GetRemainingMs(100));
                const std::size_t queued = pool.GetQueueSize();
                const std::int64_t left = outstanding->get();
                const std::size_t running = left > static_cast<std::int64_t>(queued)
                                                ? static_cast<std::size_t>(left) - queued
                                                : 0;
                const DWORD pause = std::min<DWORD>(countdown.GetRemainingMs(0) / 10, 100);
                YW_LOG_INFO << "unloading plugins, wait code [" << code << "], WaitingWorkCount ["
                            << queued << "], RunningWorksCount [" << running << "], sleep ["
                            << pause << "]";
                if (queued == 0 && running == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            }
            const bool complete = pool.shutdown(countdown.GetRemainingMs(100));
            result = code != 0 ? code : (complete ? 0 : WAIT_FAILED);
            YW_LOG_INFO << "unloading plugins, wait code [" << result << "]";
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) result = guard.GetErrorCode(0);
    YW_LOG_INFO << "returns [" << result << "], elapsed [" << elapsed.GetElapsedSeconds()
                << "] sec(s)";
    return result;
}
