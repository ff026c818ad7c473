// The provisioning executer's client loop over the provisioning websocket
// client and the queue-mode test hub running the hub's provisioning tasks:
// the request of every connected loop reaches "dgsh_ProvisionTask", and
// the hub's answer, or its silence, decides how the request work ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "HubTasks.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskManager.h"
#include "ServerCertificates.h"
#include "transport_support.h"

namespace {

using ProvisionClientLib::ProvisionTaskExecuter;

class ProvisioningLoopTest : public transporttest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        // The client's context trusts the system's default paths: here the
        // test CA alone.
        ::setenv("SSL_CERT_FILE", certificates.caFile.c_str(), 1);
        zvtesthub::ServerCertificateOptions wanted;
        wanted.dnsNames = {"localhost"};
        wanted.ipAddresses = {"127.0.0.1"};
        const auto files = zvtesthub::MakeServerCertificate(folder.str(), "hub", wanted);
        zvtesthub::HubOptions options = Options();
        options.certificateChainFile = files.chainFile;
        options.privateKeyFile = files.keyFile;
        options.requireClientCertificate = false;
        options.mode = zvtesthub::HubMode::Queue;
        options.holdTime = std::chrono::milliseconds(300);
        StartHub(options);
        tasks = std::make_unique<zvtesthub::HubTasks>(hub->Processor(), [](const std::string&) {});

        executer().GetProvider().fips = false;
        executer().Start(false, 17790);
        executer().GetTargetProvider().SetTargets(ProvisionClientLib::ConnectionInfo_t(
            "", "127.0.0.1", std::to_string(hub->Port()), "https", "1", "hub"));
        executer().ResetProvision();
        executer().CreateAsyncClient("dev-1", "");
    }
    void TearDown() override {
        executer().StopAsyncClient();
        executer().Stop(2000);
        executer().GetDeferredErrorClients().StopAll();
        ProvisionTaskExecuter::destroy();
        // The process-wide queue processor the executer's Start made goes
        // too: left behind, it keeps this test's loop as a connected client,
        // and the next test's request would go to this hub's address.
        ProvisionClientLib::ProvisionQueueProcessor::destroy();
        tasks.reset();
        ::unsetenv("SSL_CERT_FILE");
        HubTest::TearDown();
    }
    static ProvisionTaskExecuter& executer() { return *ProvisionTaskExecuter::instance(); }

    std::unique_ptr<zvtesthub::HubTasks> tasks;
};

TEST_F(ProvisioningLoopTest, AcknowledgedRequestLeavesTheRunToTheServersTasks) {
    ASSERT_TRUE(executer().CreateRequestProvisionWork(1, 20000, nullptr));
    EXPECT_EQ(executer().WaitProvisionWork(30000, nullptr), 0u);
    const auto log = tasks->Snapshot();
    ASSERT_EQ(log.provisionRequests.size(), 1u);
    EXPECT_EQ(log.provisionRequests[0].name, "request_agent_provision");
    // The loop connects under the client ID, whose suffix the hub sees too.
    EXPECT_EQ(executer().GetClientId().rfind(log.provisionRequests[0].deviceId, 0), 0u)
        << log.provisionRequests[0].deviceId;
    EXPECT_TRUE(zvtest::AnyLogContains("RequestProvision task succeeded"));
    EXPECT_EQ(executer().GetProvisionState(), 6u);
    // The loop's server is named by the target it dialled.
    EXPECT_TRUE(zvtest::AnyLogContains("async:127.0.0.1:" + std::to_string(hub->Port())));
}

TEST_F(ProvisioningLoopTest, HubThatNeverAnswersEndsTheWorkWithATimeOut) {
    zvtesthub::ProvisionReply silence;
    silence.kind = zvtesthub::ProvisionReply::Kind::Nothing;
    tasks->SetProvisionReply(silence);
    ASSERT_TRUE(executer().CreateRequestProvisionWork(1, 2000, nullptr));
    EXPECT_EQ(executer().WaitProvisionWork(30000, nullptr), 0u);
    EXPECT_EQ(executer().GetProvisionWorkCount(), 0);
    EXPECT_EQ(tasks->Snapshot().provisionRequests.size(), 1u);
    const auto errors = zvtest::LinesContaining("exception. Error code: 0x");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text.rfind("exception. Error code: 0x102 - ", 0), 0u) << errors[0].text;
    EXPECT_EQ(executer().GetProvisionState(), 6u);
}

}  // namespace
