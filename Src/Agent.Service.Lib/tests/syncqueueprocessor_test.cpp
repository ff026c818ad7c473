// The agent's synchronous server queue processor: which processor serves a
// call, and the bandwidth limits of its session queues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/connections/SyncServerQueueProcessor.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/exchange/ExchangeBuffer.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskManager.h"
#include "agent_test_support.h"
#include "log_capture.h"

namespace {

using ProvisionClientLib::ProvisionQueueProcessor;
using ProvisionClientLib::ProvisionTaskExecuter;

class SyncQueueProcessorTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
    }
    void TearDown() override {
        ProvisionTaskExecuter::instance()->Stop(0);
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }

    static void Configure(const std::string& keys) {
        auto document = agenttest::Document(agenttest::Executer(keys));
        TaskExecuter::instance()->ProcessConfigXml(document);
    }
    static SyncServerQueueProcessor& Processor() {
        return TaskExecuter::instance()->GetSyncServerQueueProcessor();
    }
    // One call of the device without data.
    static void Call(const std::string& deviceId) {
        ywAsyncRpcCommon::ExchangeBuffer_t reply;
        ywAsyncRpcCommon::ServerExchangeData_t data(deviceId, "", &reply.Get());
        Processor().ProcessSyncCall(data, nullptr);
    }
    // "here" when this processor served the call, "diverted" when the
    // provisioning queue processor got it: the serving processor knows the
    // device as connected. Each device ID is used once.
    static std::string ServedBy(const std::string& deviceId) {
        Call(deviceId);
        const bool diverted = ProvisionQueueProcessor::instance()->IsClientConnected(deviceId);
        const bool here = Processor().IsClientConnected(deviceId);
        if (here && !diverted) return "here";
        if (!here && diverted) return "diverted";
        return "both or neither";
    }
};

TEST_F(SyncQueueProcessorTest, ProvisioningModeDivertsEveryCall) {
    Configure("<ExecutionMode>provision</ExecutionMode>");
    for (const char* device : {"plugin-1.YWP", "client.YWPROV", "nodot"}) {
        EXPECT_EQ(ServedBy(device), "diverted") << device;
    }
    // The agent state's own entry point takes the same way.
    ywAsyncRpcCommon::ExchangeBuffer_t reply;
    ywAsyncRpcCommon::ServerExchangeData_t data("server.ZUR", "", &reply.Get());
    TaskExecuter::instance()->ProcessSyncCall(data, nullptr);
    EXPECT_TRUE(ProvisionQueueProcessor::instance()->IsClientConnected("server.ZUR"));
    EXPECT_FALSE(Processor().IsClientConnected("server.ZUR"));
}

TEST_F(SyncQueueProcessorTest, ProvisioningClientsAreDivertedOnlyWhileAProvisioningRuns) {
    Configure("<ExecutionMode>agent</ExecutionMode>");
    EXPECT_EQ(ServedBy("idle.YWPROV"), "here");

    ProvisionTaskExecuter::instance()->Start(false, 0);
    // The suffix runs from the first dot and is compared whole, in any
    // letter case.
    const struct {
        const char* device;
        const char* servedBy;
    } cases[] = {
        {"client.YWPROV", "diverted"}, {"client2.ywprov", "diverted"}, {"short.YWPRO", "here"},
        {"long.YWPROVX", "here"},      {"a.b.YWPROV", "here"},         {"nodot", "here"},
        {"plugin-1.YWP", "here"},
    };
    for (const auto& c : cases) EXPECT_EQ(ServedBy(c.device), c.servedBy) << c.device;

    ProvisionTaskExecuter::instance()->Stop(0);
    EXPECT_EQ(ServedBy("after.YWPROV"), "here");
}

TEST_F(SyncQueueProcessorTest, NewQueuesTakeTheLimitOfTheirDirectionOnlyWhenItIsSet) {
    Configure("<BandwidthIn_KBpS>0</BandwidthIn_KBpS><BandwidthOut_KBpS>0</BandwidthOut_KBpS>");
    auto send = Processor().GetSendQueue("free.YWP");
    auto receive = Processor().GetReceiveQueue("free.YWP");
    EXPECT_EQ(send->GetBandwidth(), 0u);
    EXPECT_FALSE(send->HasDataEvent());
    EXPECT_FALSE(receive->HasDataEvent());

    Configure("<BandwidthIn_KBpS>32</BandwidthIn_KBpS><BandwidthOut_KBpS>-5</BandwidthOut_KBpS>");
    send = Processor().GetSendQueue("new.YWP");
    receive = Processor().GetReceiveQueue("new.YWP");
    EXPECT_EQ(send->GetBandwidth(), 0u);
    EXPECT_FALSE(send->HasDataEvent());
    EXPECT_EQ(receive->GetBandwidth(), 32u);
    EXPECT_TRUE(receive->HasDataEvent());
}

TEST_F(SyncQueueProcessorTest, ResetAppliesTheLimitsToConnectedDevicesOnly) {
    Configure("<BandwidthOut_KBpS>0</BandwidthOut_KBpS>");
    EXPECT_EQ(Processor().ResetQueueSettings(), 0u);
    EXPECT_FALSE(zvtest::AnyLogContains("bandwidth In ["));

    Call("one.YWP");
    Call("two.YWP");
    auto stranger = Processor().GetSendQueue("stranger.YWP");
    stranger->SetBandwidth(5, true);

    Configure("<BandwidthIn_KBpS>8</BandwidthIn_KBpS><BandwidthOut_KBpS>64</BandwidthOut_KBpS>");
    zvtest::ClearLog();
    EXPECT_EQ(Processor().ResetQueueSettings(), 2u);
    for (const char* device : {"one.YWP", "two.YWP"}) {
        EXPECT_EQ(Processor().GetSendQueue(device)->GetBandwidth(), 64u) << device;
        EXPECT_TRUE(Processor().GetSendQueue(device)->HasDataEvent()) << device;
        EXPECT_EQ(Processor().GetReceiveQueue(device)->GetBandwidth(), 8u) << device;
        EXPECT_EQ(zvtest::LinesContaining("deviceID [" + std::string(device) +
                                          "], bandwidth In [8], bandwidth Out [64]")
                      .size(),
                  1u);
    }
    EXPECT_EQ(stranger->GetBandwidth(), 5u);

    Configure("<BandwidthIn_KBpS>0</BandwidthIn_KBpS><BandwidthOut_KBpS>0</BandwidthOut_KBpS>");
    EXPECT_EQ(Processor().ResetQueueSettings(), 2u);
    EXPECT_EQ(Processor().GetSendQueue("one.YWP")->GetBandwidth(), 0u);
    EXPECT_EQ(Processor().GetReceiveQueue("two.YWP")->GetBandwidth(), 0u);
}

}  // namespace
