#include "Agent.Service.Lib/plugins/WorkerProcessProxy.h"

#include <utility>

#include "core/logging/logsite.h"

WorkerProcessProxy_t::WorkerProcessProxy_t(utf_string deviceId) : m_deviceId(std::move(deviceId)) {}

WorkerProcessProxy_t::WorkerProcessProxy_t(utf_string deviceId,
                                           std::shared_ptr<ywCore::AtomicCounter_t> counter,
                                           bool notifyWpc, std::weak_ptr<IPluginActivity> activity)
    : m_deviceId(std::move(deviceId)),
      m_usage(std::move(counter)),
      m_notifyWpc(notifyWpc),
      m_activity(std::move(activity)) {}

WorkerProcessProxy_t::WorkerProcessProxy_t(WorkerProcessProxy_t&& other) noexcept
    : m_deviceId(std::move(other.m_deviceId)),
      m_usage(std::move(other.m_usage)),
      m_notifyWpc(other.m_notifyWpc),
      m_activity(std::move(other.m_activity)) {
    other.m_notifyWpc = false;
    other.m_activity.reset();
}

WorkerProcessProxy_t& WorkerProcessProxy_t::operator=(const WorkerProcessProxy_t& other) {
    if (this != &other) {
        WorkerProcessProxy_t copy(other);
        *this = std::move(copy);
    }
    return *this;
}

WorkerProcessProxy_t& WorkerProcessProxy_t::operator=(WorkerProcessProxy_t&& other) noexcept {
    if (this != &other) {
        Release();
        m_deviceId = std::move(other.m_deviceId);
        m_usage = std::move(other.m_usage);
        m_notifyWpc = other.m_notifyWpc;
        m_activity = std::move(other.m_activity);
        other.m_notifyWpc = false;
        other.m_activity.reset();
    }
    return *this;
}

WorkerProcessProxy_t::~WorkerProcessProxy_t() {
    Release();
}

void WorkerProcessProxy_t::Release() noexcept {
    try {
        YW_LOG_VERBOSE << "deviceID [" << m_deviceId << "], notifyWpc [" << (m_notifyWpc ? 1 : 0)
                       << "], counter [" << m_usage.Count() << "]";
        if (m_notifyWpc) {
            if (auto activity = m_activity.lock()) activity->TouchLastActivity();
        }
    } catch (...) {
        // A failed log line or activity stamp must not keep the count held.
    }
    m_usage.Release();
    m_notifyWpc = false;
    m_activity.reset();
    m_deviceId.clear();
}
