#pragma once
// A usage reference to a running plug-in process: while a proxy (or a copy)
// lives, the process counts as used and is not idled out. Releasing a proxy
// with the notify flag stamps the plug-in's last activity.
#include <memory>

#include "core/base/types.h"
#include "core/threading/AtomicCounter.h"

// What a proxy's release tells: the plug-in was just used.
class IPluginActivity {
public:
    virtual ~IPluginActivity() = default;
    // Stamps the current uptime as the plug-in's last activity.
    virtual void TouchLastActivity() = 0;
};

class WorkerProcessProxy_t {
public:
    WorkerProcessProxy_t() = default;
    // A reference that counts nothing and notifies no one: a device ID only.
    explicit WorkerProcessProxy_t(utf_string deviceId);
    // Holds one count of `counter` (when given). The activity step of the
    // release reaches the plug-in's controller through `activity`, a weak
    // reference, and is skipped once the controller is gone: a proxy
    // released during the agent's exit must not revive the agent state to
    // find it.
    WorkerProcessProxy_t(utf_string deviceId, std::shared_ptr<ywCore::AtomicCounter_t> counter,
                         bool notifyWpc, std::weak_ptr<IPluginActivity> activity);

    WorkerProcessProxy_t(const WorkerProcessProxy_t& other) = default;
    // The moved-from proxy holds no count and notifies no one.
    WorkerProcessProxy_t(WorkerProcessProxy_t&& other) noexcept;
    WorkerProcessProxy_t& operator=(const WorkerProcessProxy_t& other);
    WorkerProcessProxy_t& operator=(WorkerProcessProxy_t&& other) noexcept;
    ~WorkerProcessProxy_t();

    const utf_string& GetDeviceID() const { return m_deviceId; }
    bool GetNotifyWpc() const { return m_notifyWpc; }
    // The usage counter's current count, 0 without a counter.
    std::int64_t UsageCount() const { return m_usage.Count(); }
    const std::shared_ptr<ywCore::AtomicCounter_t>& GetCounter() const {
        return m_usage.GetCounter();
    }

private:
    // Log line, activity step, count dropped; leaves the proxy empty.
    void Release() noexcept;

    utf_string m_deviceId;
    ywCore::AutoAtomicCounter_t m_usage;
    bool m_notifyWpc = false;
    std::weak_ptr<IPluginActivity> m_activity;
};
