#include "Agent.Service.Lib/base/PerformanceCounter.h"

#include <string>
#include <vector>

#include "Agent.Interprocess.Comm/PerformanceCounters.h"
#include "core/errors/exceptions.h"

namespace ZorvikAgentSupport {
namespace {

const std::vector<std::string> kCounterNames = {"Messages Received", "Messages Sent",
                                                "Exchange Received", "Exchange Sent"};

class CommunicationPerfCounterImpl : public ICommunicationPerformanceCounter {
public:
    CommunicationPerfCounterImpl() : m_counters(kCounterNames) {
        for (const auto& name : kCounterNames) {
            m_counters.SetValue(kAgentCounterCategory, name, 0);
            if (!m_counters.HasCounter(kAgentCounterCategory, name)) {
                throw w32_exception("counter [" + name + "] not found", 2);
            }
        }
    }
    long GetStatus() override { return 0; }
    void OnMessageReceived() override { Add(0); }
    void OnMessageSent() override { Add(1); }
    void OnExchangeReceived() override { Add(2); }
    void OnExchangeSent() override { Add(3); }

private:
    void Add(std::size_t index) {
        m_counters.Increment(kAgentCounterCategory, kCounterNames[index], 1);
    }

    zvIPC::PerformanceCounters m_counters;
};

}  // namespace

std::shared_ptr<ICommunicationPerformanceCounter> CreateCommunicationPerfCounter() {
    return std::make_shared<CommunicationPerfCounterImpl>();
}

}  // namespace ZorvikAgentSupport
