#include "Agent.Service.Lib/plugins/PluginMessageQueue.h"

#include <utility>
#include <vector>

#include "core/logging/logsite.h"

namespace {

// A delivery's own failure ends only that delivery: the messages after it
// are still handed on.
ywCore::event_handle_t Deliver(const PluginMessageQueue::Delivery_t& delivery,
                               const WorkerProcessProxy_t* proxy, const std::exception_ptr& error) {
    try {
        return delivery(proxy, error);
    } catch (const std::exception& e) {
        YW_LOG_ERROR << "delivery of a waiting message failed: " << e.what();
    } catch (...) {
        YW_LOG_ERROR << "delivery of a waiting message failed";
    }
    return ywCore::event_handle_t();
}

}  // namespace

PluginMessageQueue::PluginMessageQueue(std::size_t limit,
                                       std::shared_ptr<ywCore::AtomicCounter_t> usage)
    : m_limit(limit), m_usageCounter(std::move(usage)) {}

PluginMessageQueue::Admission_t PluginMessageQueue::Admit(const std::function<bool()>& ready,
                                                          const DeliveryMaker_t& makeDelivery,
                                                          bool notify, double deadline,
                                                          DWORD timeoutMs) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_draining && m_entries.empty() && ready()) return Admission_t::kReady;
    if (m_entries.size() >= m_limit) return Admission_t::kFull;
    if (m_entries.empty() && m_usageCounter) m_usage = ywCore::AutoAtomicCounter_t(m_usageCounter);
    m_entries.push_back({makeDelivery(), notify, deadline, timeoutMs});
    return Admission_t::kQueued;
}

void PluginMessageQueue::Drain(const ProxyMaker_t& makeProxy, DWORD stepWaitMs) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_draining) return;
        m_draining = true;
    }
    bool ordered = true;
    ywCore::event_handle_t previous;
    for (;;) {
        if (previous && ordered && ywCore::WaitForSingleEvent(previous, stepWaitMs) != 0) {
            YW_LOG_WARN << "a message handed on was not queued within [" << stepWaitMs
                        << "] ms, the waiting messages after it go on without waiting";
            ordered = false;
        }
        previous.reset();
        Entry_t entry;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_entries.empty()) {
                m_draining = false;
                ReleaseWhenEmpty_nolock();
                return;
            }
            entry = std::move(m_entries.front());
            m_entries.pop_front();
        }
        std::exception_ptr error;
        std::unique_ptr<WorkerProcessProxy_t> proxy;
        try {
            proxy = std::make_unique<WorkerProcessProxy_t>(makeProxy(entry.notify));
        } catch (...) {
            error = std::current_exception();
        }
        previous = Deliver(entry.delivery, proxy.get(), error);
    }
}

std::size_t PluginMessageQueue::Expire(double now, const ErrorMaker_t& makeError) {
    std::vector<Entry_t> expired;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::deque<Entry_t> kept;
        for (auto& entry : m_entries) {
            if (entry.deadline <= now) {
                expired.push_back(std::move(entry));
            } else {
                kept.push_back(std::move(entry));
            }
        }
        m_entries.swap(kept);
        ReleaseWhenEmpty_nolock();
    }
    for (const auto& entry : expired) Deliver(entry.delivery, nullptr, makeError(entry.timeoutMs));
    return expired.size();
}

void PluginMessageQueue::FailAll(const ErrorMaker_t& makeError) {
    std::deque<Entry_t> failed;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        failed.swap(m_entries);
        ReleaseWhenEmpty_nolock();
    }
    for (const auto& entry : failed) Deliver(entry.delivery, nullptr, makeError(entry.timeoutMs));
}

std::size_t PluginMessageQueue::Size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries.size();
}

void PluginMessageQueue::ReleaseWhenEmpty_nolock() {
    if (m_entries.empty() && !m_draining) m_usage.Release();
}
