#pragma once
// Replaced when the plug-in process supervision is built: one plug-in's
// controller. It keeps the manifest, the current device ID and the usage
// counter, and hands out usage references once a device ID is set; it
// starts no process. The operations the manager calls are virtual, so that
// tests can script a controller.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Agent.Service.Lib/IWorkerProcessManager.h"
#include "Agent.Service.Lib/PluginManifest.h"
#include "Agent.Service.Lib/WorkerProcessProxy.h"
#include "core/base/types.h"
#include "core/threading/AtomicCounter.h"
#include "core/threading/ResetEvents.h"

class WorkerProcessController : public std::enable_shared_from_this<WorkerProcessController> {
public:
    WorkerProcessController(IWorkerProcessManager& manager, const PluginManifest_t& manifest);
    // Removes the plug-in's IPC endpoint when it has one.
    virtual ~WorkerProcessController();

    WorkerProcessController(const WorkerProcessController&) = delete;
    WorkerProcessController& operator=(const WorkerProcessController&) = delete;

    const PluginManifest_t& GetManifest() const { return m_manifest; }
    const utf_string& GetId() const { return m_manifest.id; }
    // The manifest names a process of its own ("exe" and a file name).
    bool HasWorkerProcessProxy() const { return m_hasWorkerProcess; }
    bool IsPreload() const { return m_preload; }
    // The executable: fileName when absolute, else plug-ins directory /
    // path / fileName.
    utf_string GetExecutablePath() const;

    // A copy taken under the controller's lock.
    virtual utf_string GetDeviceID() const;
    // A new registered process: moves the IPC endpoint to the new device ID
    // and, for a non-empty one, lets waiting callers have their reference;
    // a preload plug-in then asks the manager to ensure its preload.
    virtual void SetDeviceID(const utf_string& deviceId);

    // Stamps the process up-time in seconds as the last activity.
    void TouchLastActivity();
    // The last stamped activity; a negative value before the first.
    double GetLastActivity() const { return m_lastActivity.load(); }

    // The current process's wait handle; empty while no process runs.
    virtual ywCore::event_handle_t GetProcessWaitHandle();
    // The periodic work run by the manager's thread.
    virtual void OnWakeup(DWORD waitResult, std::uint64_t counter);
    // A usage reference to the registered process, waiting up to the time-out
    // for the registration. Throws ywException 22 for a plug-in without a
    // process of its own, the wait code when the wait ends otherwise.
    virtual WorkerProcessProxy_t GetWorkerProcessProxy(DWORD timeoutMs,
                                                       const ywCore::event_handle_t& stopEvent,
                                                       bool notify);
    virtual void ShutdownWorkerProcess(DWORD waitMs);
    virtual std::int64_t GetProcessFailureCount() const { return m_failureCount.load(); }

    const std::shared_ptr<ywCore::AtomicCounter_t>& GetUsageCounter() const { return m_usage; }

protected:
    // The reference handed out: current device ID, one count, the flag and
    // a weak reference to this controller.
    WorkerProcessProxy_t MakeProxy(bool notify);
    IWorkerProcessManager& Manager() { return m_manager; }

    std::atomic<std::int64_t> m_failureCount{0};

private:
    IWorkerProcessManager& m_manager;
    const PluginManifest_t m_manifest;
    const bool m_hasWorkerProcess;
    const bool m_preload;
    mutable std::mutex m_lock;
    utf_string m_deviceId;
    ywCore::manualresetevent m_registered;
    std::shared_ptr<ywCore::AtomicCounter_t> m_usage;
    std::atomic<double> m_lastActivity{-1.0};
};
using WorkerProcessController_ptr_t = std::shared_ptr<WorkerProcessController>;
