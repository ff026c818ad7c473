// The agent's hub clients and its client loop: the hub addresses, the CA
// pin without a configured CA, and the loop's use of the agent's settings,
// manufacture function and deferred clients.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Agent.Service.Lib/connections/AgentClientWork.h"
#include "Agent.Service.Lib/connections/AgentWebSocketClient.h"
#include "Agent.Service.Lib/connections/ConnectionController.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "agent_test_support.h"
#include "core/process/ProcessServices.h"
#include "core/threading/ThreadpoolDynamic.h"
#include "idle_exchange_client.h"
#include "log_capture.h"
#include "wait_until.h"

namespace {

ProvisionClientLib::ConnectionTarget_t Target(const std::string& address, const std::string& port) {
    ProvisionClientLib::ConnectionTarget_t target;
    target.address = address;
    target.port = port;
    return target;
}

class AgentClientsTest : public zvtest::FreshLogCaptureTest {
protected:
    void TearDown() override {
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
};

TEST_F(AgentClientsTest, EachHubClientAddressesItsHubPath) {
    struct Case {
        std::shared_ptr<AgentWebSocketClient> client;
        std::string uri;
        std::string hub;
    };
    const auto target = Target("10.1.2.3", "8443");
    const std::vector<Case> cases = {
        {std::make_shared<MessageWebSocketClient>(target, "dev.YWA"),
         "wss://10.1.2.3:8443/zorvik/agentmanagement/msg", "MessagingHub"},
        {std::make_shared<FilesWebSocketClient>(target, "dev.YWAF"),
         "wss://10.1.2.3:8443/zorvik/agentmanagement/files", "FilesHub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hub);
        EXPECT_EQ(c.uri, c.client->GetUri());
        EXPECT_EQ(c.hub, c.client->GetHubName());
        // The pin is fixed when the connection asks for the certificate.
        EXPECT_EQ("", c.client->GetExpectedCaThumbprint());
        // An exchange buffer of the agent's kind, empty.
        auto data = c.client->CreateClientExchangeData();
        ASSERT_TRUE(data);
        EXPECT_EQ("", data->GetInputManifest());
        EXPECT_EQ(0u, data->GetDataSize());
    }
}

TEST_F(AgentClientsTest, WithoutCaEachClientPinsARandomThumbprintOnce) {
    // No agent certificate is configured: no CA thumbprint to pin.
    ASSERT_EQ("", TaskExecuter::instance()->CACertificateThumbprint());
    MessageWebSocketClient first(Target("127.0.0.1", "1"), "dev.YWA");
    FilesWebSocketClient second(Target("127.0.0.1", "1"), "dev.YWAF");
    EXPECT_TRUE(first.GetClientCertificate());
    const std::string pin = first.GetExpectedCaThumbprint();
    // A random UUID's text: never empty, which would accept every server.
    EXPECT_EQ(36u, pin.size());
    EXPECT_EQ(pin, (first.GetClientCertificate(), first.GetExpectedCaThumbprint()));
    second.GetClientCertificate();
    EXPECT_EQ(36u, second.GetExpectedCaThumbprint().size());
    EXPECT_NE(pin, second.GetExpectedCaThumbprint());
}

// A client whose ping fails, so that the loop gives it up.
class FailingClient : public rpctest::IdleExchangeClient {
public:
    utf_string call_ping_impl(long, ywCore::event_handle_t) override {
        throw std::runtime_error("ping refused");
    }
};

struct ManufactureCall {
    DWORD pollMs;
    ywCore::event_handle_t shutdown;
    std::string deviceId;
};

TEST_F(AgentClientsTest, LoopMakesClientsWithTheAgentsSettingsAndDefersTheFailedOnes) {
    auto document = agenttest::Document(agenttest::Executer(
        "<clientPoll_ms>1234</clientPoll_ms><ReconnectTimeout_ms>1</ReconnectTimeout_ms>"
        "<DeferConnectionTimeout_s>1000</DeferConnectionTimeout_s>"
        "<DeferStartTimeout_s>5</DeferStartTimeout_s>"));
    TaskExecuter& executer = *TaskExecuter::instance();
    executer.ProcessConfigXml(document);

    std::mutex lock;
    std::vector<ManufactureCall> calls;
    auto work = std::make_shared<AgentClientWork>(
        executer, "dev.YWA",
        [&](DWORD pollMs, ywCore::event_handle_t shutdown, const utf_string& deviceId) {
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back({pollMs, shutdown, deviceId});
            AgentClientWork::ManufactureResult_t result;
            result.client = std::make_shared<FailingClient>();
            result.serverId = "srv.ZUR";
            return result;
        });
    EXPECT_EQ(1234, work->GetClientPoll_ms());
    EXPECT_EQ(&executer.GetAsyncClientQueueProcessor(), &work->GetQueueProcessor());

    ywCore::ThreadpoolDynamic pool("AgentClientsTest", 1, 4, nullptr);
    pool.start();
    pool.submitwork(work);
    // The failed client is handed over when the next cycle makes a new one.
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return calls.size() >= 2;
        },
        std::chrono::milliseconds(10000)));
    work->RequestStop(false);
    ASSERT_TRUE(pool.shutdown(10000));

    for (const auto& call : calls) {
        EXPECT_EQ(1234u, call.pollMs);
        EXPECT_EQ(pool.GetShutdownEvent(), call.shutdown);
        EXPECT_EQ("dev.YWA", call.deviceId);
    }
    auto& deferred = executer.GetDeferredErrorClients();
    ASSERT_EQ(1u, deferred.Count());
    // Kept for DeferConnectionTimeout_s, not for DeferStartTimeout_s.
    const double now =
        ywCore::ProcessServices::instance()->GetProcessStopwatch().GetElapsedSeconds();
    EXPECT_EQ(0u, deferred.DisposeExpired(now + 100));
    EXPECT_EQ(1u, deferred.DisposeExpired(now + 2000));
}

TEST_F(AgentClientsTest, EveryClientTheFactoriesMakeIsHeldForDeferStartTimeout) {
    auto document = agenttest::Document(
        agenttest::Executer("<DeferConnectionTimeout_s>1000</DeferConnectionTimeout_s>"
                            "<DeferStartTimeout_s>5</DeferStartTimeout_s>"));
    TaskExecuter& executer = *TaskExecuter::instance();
    executer.ProcessConfigXml(document);
    auto factories =
        executer.GetConnectionController()
            .GetClientFactories<ConnectionController_t::Messaging, MessageWebSocketClient>(
                500, ywCore::event_handle_t());
    ASSERT_EQ(1u, factories.size());
    // Nothing listens there: the start fails after the client was handed
    // over.
    EXPECT_ANY_THROW(factories.begin()->second.second(Target("127.0.0.1", "1"), "dev.YWA"));
    auto& deferred = executer.GetDeferredErrorClients();
    ASSERT_EQ(1u, deferred.Count());
    const double now =
        ywCore::ProcessServices::instance()->GetProcessStopwatch().GetElapsedSeconds();
    EXPECT_EQ(0u, deferred.DisposeExpired(now + 4));
    EXPECT_EQ(1u, deferred.DisposeExpired(now + 6));
}

}  // namespace
