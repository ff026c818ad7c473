// The traffic-counter holder forwards to the installed sink only.
#include <gtest/gtest.h>

#include "Agent.Service.Lib/base/PerformanceCounter.h"

namespace {

class CountingSink : public ZorvikAgentSupport::ICommunicationPerformanceCounter {
public:
    long GetStatus() override { return 0; }
    void OnMessageReceived() override { ++counts[0]; }
    void OnMessageSent() override { ++counts[1]; }
    void OnExchangeReceived() override { ++counts[2]; }
    void OnExchangeSent() override { ++counts[3]; }
    int counts[4] = {0, 0, 0, 0};
};

void ReportEach(PerformanceCounter& holder) {
    holder.OnMessageReceived();
    holder.OnMessageSent();
    holder.OnExchangeReceived();
    holder.OnExchangeSent();
}

TEST(PerformanceCounterHolder, ReportsReachOnlyTheCurrentSink) {
    PerformanceCounter& holder = *PerformanceCounter::instance();
    ReportEach(holder);  // no sink: nothing happens
    CountingSink first, second;
    EXPECT_EQ(nullptr, holder.Set(&first));
    ReportEach(holder);
    EXPECT_EQ(&first, holder.Set(&second));
    ReportEach(holder);
    holder.OnMessageSent();
    EXPECT_EQ(&second, holder.Set(nullptr));
    ReportEach(holder);
    EXPECT_EQ(1, first.counts[0]);
    EXPECT_EQ(1, first.counts[3]);
    EXPECT_EQ(2, second.counts[1]);
    EXPECT_EQ(1, second.counts[2]);
    PerformanceCounter::destroy();
}

}  // namespace
