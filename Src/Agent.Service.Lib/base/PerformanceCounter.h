#pragma once
// Message-traffic counters: the components that see the traffic report to
// one process-wide holder, which forwards to the installed sink or drops the
// report when none is installed.
#include <atomic>
#include <memory>

#include "core/base/singleton.h"

namespace ZorvikAgentSupport {

class ICommunicationPerformanceCounter {
public:
    virtual ~ICommunicationPerformanceCounter() = default;
    virtual long GetStatus() = 0;
    virtual void OnMessageReceived() = 0;
    virtual void OnMessageSent() = 0;
    virtual void OnExchangeReceived() = 0;
    virtual void OnExchangeSent() = 0;
};

}  // namespace ZorvikAgentSupport

class PerformanceCounter : public ywCore::singleton<PerformanceCounter> {
public:
    using Sink_t = ZorvikAgentSupport::ICommunicationPerformanceCounter;

    ~PerformanceCounter() override { Set(nullptr); }

    // The holder does not own the sink: whoever installs one keeps it alive
    // until all agent work has stopped.
    Sink_t* Get() const { return m_sink.load(std::memory_order_acquire); }
    Sink_t* Set(Sink_t* sink) { return m_sink.exchange(sink, std::memory_order_acq_rel); }

    void OnMessageReceived() {
        if (Sink_t* sink = Get()) sink->OnMessageReceived();
    }
    void OnMessageSent() {
        if (Sink_t* sink = Get()) sink->OnMessageSent();
    }
    void OnExchangeReceived() {
        if (Sink_t* sink = Get()) sink->OnExchangeReceived();
    }
    void OnExchangeSent() {
        if (Sink_t* sink = Get()) sink->OnExchangeSent();
    }

protected:
    PerformanceCounter() = default;
    friend class ywCore::singleton<PerformanceCounter>;

private:
    std::atomic<Sink_t*> m_sink{nullptr};
};

namespace ZorvikAgentSupport {

constexpr const char* kAgentCounterCategory = "Zorvik: Agent Message Counters";

// The sink over the shared-memory counters of the agent's category, its four
// counters set to 0. Throws when a counter cannot be opened.
std::shared_ptr<ICommunicationPerformanceCounter> CreateCommunicationPerfCounter();

}  // namespace ZorvikAgentSupport
