#include "Agent.Service.Lib/interim/WorkerProcessController.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/path.hpp>
#include <vector>

#include "Agent.Service.Lib/TaskExecuter.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/process/ProcessServices.h"

WorkerProcessController::WorkerProcessController(IWorkerProcessManager& manager,
                                                 const PluginManifest_t& manifest)
    : m_manager(manager),
      m_manifest(manifest),
      m_hasWorkerProcess(manifest.HasWorkerProcess()),
      m_preload(manifest.IsPreload()),
      m_usage(std::make_shared<ywCore::AtomicCounter_t>()) {
    YW_LOG_INFO << "Id [" << m_manifest.id << "], process type [" << (m_hasWorkerProcess ? 1 : 0)
                << "], preload [" << (m_preload ? 1 : 0) << "], filename [" << m_manifest.fileName
                << "], idleShutdownTimeout [" << m_manifest.idleShutdownTimeout
                << "] sec(s), WatchDogInterval [" << m_manifest.watchDogInterval
                << "] sec(s), WatchDogFailuresBeforeRestart ["
                << m_manifest.watchDogFailuresBeforeRestart << "]";
}

WorkerProcessController::~WorkerProcessController() {
    utf_string deviceId;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        deviceId.swap(m_deviceId);
    }
    if (deviceId.empty()) return;
    try {
        m_manager.RemoveIpcEndpoint(m_manifest.ipcProtocol, deviceId);
    } catch (const std::exception& e) {
        YW_LOG_WARN << "plugin [" << m_manifest.id << "], failed to remove endpoint [" << deviceId
                    << "]: " << e.what();
    }
}

utf_string WorkerProcessController::GetExecutablePath() const {
    const boost::filesystem::path file(m_manifest.fileName);
    if (file.is_absolute()) return file.string();
    return (m_manager.GetTaskExecuter().GetPluginsDirectory() / m_manifest.path / file).string();
}

utf_string WorkerProcessController::GetDeviceID() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_deviceId;
}

void WorkerProcessController::SetDeviceID(const utf_string& deviceId) {
    utf_string previous;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_deviceId == deviceId) return;
        previous = m_deviceId;
        m_deviceId = deviceId;
    }
    if (!previous.empty()) m_manager.RemoveIpcEndpoint(m_manifest.ipcProtocol, previous);
    if (deviceId.empty()) {
        m_registered.reset();
        return;
    }
    m_manager.AddIpcEndpoint(m_manifest.ipcProtocol, deviceId);
    m_registered.set();
    if (m_preload) m_manager.EnsurePreload(m_manifest.id, deviceId);
}

void WorkerProcessController::TouchLastActivity() {
    m_lastActivity.store(
        ywCore::ProcessServices::instance()->GetProcessStopwatch().GetElapsedSeconds());
}

ywCore::event_handle_t WorkerProcessController::GetProcessWaitHandle() {
    return nullptr;
}

void WorkerProcessController::OnWakeup(DWORD /*waitResult*/, std::uint64_t /*counter*/) {}

WorkerProcessProxy_t WorkerProcessController::GetWorkerProcessProxy(
    DWORD timeoutMs, const ywCore::event_handle_t& stopEvent, bool notify) {
    if (!m_hasWorkerProcess) {
        const utf_string text = utf_string(__PRETTY_FUNCTION__) +
                                " - invalid plugin usage: plugin [" + m_manifest.id +
                                "], process type [" + m_manifest.processType + "]";
        YW_LOG_WARN << text;
        throw ywException(22, text);
    }
    // Holding a count while waiting keeps the plug-in from idling out.
    ywCore::AutoAtomicCounter_t waiting(m_usage);
    std::vector<ywCore::event_handle_t> handles{m_registered.GetHandle()};
    if (stopEvent) handles.push_back(stopEvent);
    const DWORD result = ywCore::WaitForMultipleEvents(static_cast<DWORD>(handles.size()),
                                                       handles.data(), false, timeoutMs);
    if (result != 0) {
        const utf_string text = utf_string(__PRETTY_FUNCTION__) + " - plugin [" + m_manifest.id +
                                "], timeout [" + std::to_string(timeoutMs) + "], wait failed [" +
                                std::to_string(result) + "L]";
        YW_LOG_WARN << text;
        throw ywException(result, text);
    }
    return MakeProxy(notify);
}

void WorkerProcessController::ShutdownWorkerProcess(DWORD waitMs) {
    YW_LOG_INFO << "plugin [" << m_manifest.id << "], wait [" << waitMs << "]";
    SetDeviceID(utf_string());
}

WorkerProcessProxy_t WorkerProcessController::MakeProxy(bool notify) {
    return WorkerProcessProxy_t(GetDeviceID(), m_usage, notify, weak_from_this());
}
