// The plug-in's exchange client over its endpoint's socket: the bytes it
// writes, how it reads the agent's replies, its time-outs and stops, and
// how it behaves against the agent's own server end.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "Agent.Plugin.Client/SyncIpcExchangeClient.h"
#include "core/errors/exceptions.h"
#include "fake_agent_end.h"
#include "log_capture.h"

namespace {

namespace pt = boost::posix_time;
using namespace pluginclienttest;
using ywAsyncRpcCommon::byte_vector_t;
using ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t;
using ywAsyncRpcCommon::IpcExchangeClient_t;

const std::unique_ptr<ywCore::credential> kNoCredential;

std::string Endpoint(const std::string& what) {
    return "c0ffee00-" + what + "-" + std::to_string(::getpid()) + ".YWWP";
}

class ExchangeClientTest : public zvtest::FreshLogCaptureTest {
protected:
    // Short waits, so that the time-out rows end quickly.
    std::unique_ptr<IpcExchangeClient_t> Client(const std::string& endpoint, int longMs = 2000) {
        return std::make_unique<IpcExchangeClient_t>(
            endpoint, kNoCredential,
            zvIPC::MqTimeouts(pt::milliseconds(20), pt::milliseconds(longMs), nullptr));
    }
    std::string ErrorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }
};

TEST_F(ExchangeClientTest, RequestsTravelAsLengthWordAndExactFields) {
    const std::string endpoint = Endpoint("frames");
    FakeAgentEnd agent(endpoint, EchoScript);
    auto client = Client(endpoint);

    // The client made nothing of its own in the socket folder.
    std::vector<std::string> entries;
    for (const auto& entry : boost::filesystem::directory_iterator(zvIPC::MqBase::SocketFolder()))
        entries.push_back(entry.path().string());
    EXPECT_EQ(std::vector<std::string>{agent.Path()}, entries);

    EXPECT_FALSE(client->IsBound());
    EXPECT_EQ("agent 1.0", client->call_ping(12345, nullptr));
    EXPECT_TRUE(client->IsBound());
    ClientManifestExchangeData_ptr_t reply;
    client->sync_exchange("abc", "", {0x11, 0x22}, reply, nullptr);
    ASSERT_TRUE(agent.WaitFrames(2));

    const auto frames = agent.Frames();
    EXPECT_EQ((Bytes{8, 0, 0, 0}), frames[0].lengthWord);
    EXPECT_EQ(Bytes(8, 0), frames[0].body);
    Bytes exchange;
    PutNumber(exchange, 1);
    PutRun(exchange, "abc");
    PutRun(exchange, "");
    PutRun(exchange, std::string("\x11\x22"));
    ASSERT_EQ(37u, exchange.size());
    EXPECT_EQ((Bytes{37, 0, 0, 0}), frames[1].lengthWord);
    EXPECT_EQ(exchange, frames[1].body);
    // Both requests on the one connection.
    EXPECT_EQ(1, frames[1].connection);

    ASSERT_TRUE(reply);
    EXPECT_EQ("", reply->GetInputManifest());
    byte_vector_t data;
    EXPECT_TRUE(reply->GetData(data));
    EXPECT_EQ((byte_vector_t{0x11, 0x22}), data);
    EXPECT_TRUE(zvtest::AnyLogContains("data size [2], manifest: "));
}

TEST_F(ExchangeClientTest, RepliesAreReadWithinTheirBytes) {
    struct Row {
        const char* name;
        Bytes reply;
        bool ping;
        std::string error;  // empty: read
        std::string manifest;
        byte_vector_t data;
    };
    Bytes cutData;
    PutRun(cutData, "m");
    PutNumber(cutData, 5);
    cutData.push_back(1);
    cutData.push_back(2);
    Bytes both;
    PutRun(both, "<manifest/>");
    PutRun(both, std::string("\x01\x02\x03"));
    Bytes empty;
    PutRun(empty, "");
    PutRun(empty, "");
    const std::string underflow = "IpcExchangeSerializer: GetSimple(T) buffer underflow";
    const Row rows[] = {
        {"ping of 7 bytes", Bytes(7, 0), true, underflow, "", {}},
        {"exchange with its data cut short", cutData, false, underflow, "", {}},
        {"exchange with only a command length", Bytes(8, 0), false, underflow, "", {}},
        {"exchange with command and data", both, false, "", "<manifest/>", {1, 2, 3}},
        {"exchange with empty command and no data", empty, false, "", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string endpoint = Endpoint("replies");
        FakeAgentEnd agent(endpoint, [&](const FakeAgentEnd::Frame&) {
            FakeAgentEnd::Action action;
            action.reply = row.reply;
            return action;
        });
        auto client = Client(endpoint);
        if (row.ping) {
            EXPECT_EQ(row.error, ErrorOf([&] { client->call_ping(0, nullptr); }));
            EXPECT_FALSE(client->IsBound());
            continue;
        }
        auto before = std::make_shared<ywAsyncRpcCommon::ClientExchangeData_t>();
        ClientManifestExchangeData_ptr_t reply = before;
        const std::string error =
            ErrorOf([&] { client->sync_exchange("abc", "out", {9}, reply, nullptr); });
        if (!row.error.empty()) {
            EXPECT_EQ(row.error, error);
            EXPECT_EQ(before, reply);
            continue;
        }
        EXPECT_EQ("(no error)", error);
        ASSERT_TRUE(reply);
        EXPECT_NE(before, reply);
        EXPECT_EQ(row.manifest, reply->GetInputManifest());
        byte_vector_t data;
        EXPECT_EQ(!row.data.empty(), reply->GetData(data));
        EXPECT_EQ(row.data, data);
    }
}

TEST_F(ExchangeClientTest, SendToAgentThatStopsReadingTimesOut) {
    const std::string endpoint = Endpoint("stall");
    FakeAgentEnd agent(endpoint, EchoScript);
    agent.StopReading();
    auto client = Client(endpoint, 300);
    ClientManifestExchangeData_ptr_t reply;
    const std::vector<unsigned char> big(500 * 1024, 7);
    EXPECT_EQ("MqClientProxy - timed_send timeout error.",
              ErrorOf([&] { client->sync_exchange("abc", "", big, reply, nullptr); }));
    EXPECT_FALSE(reply);
    const auto warnings = zvtest::LinesContaining("timed_send timeout error: long [300] ms");
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ(ywCore::logger::warning, warnings[0].level);
}

TEST_F(ExchangeClientTest, RequestAboveLargestMessageIsNeverSent) {
    const std::string endpoint = Endpoint("large");
    FakeAgentEnd agent(endpoint, EchoScript);
    auto client = Client(endpoint);
    ClientManifestExchangeData_ptr_t reply;
    const std::vector<unsigned char> tooBig(524288, 1);
    EXPECT_EQ("IpcExchangeSerializer: Add(void*) buffer overflow",
              ErrorOf([&] { client->sync_exchange("abc", "", tooBig, reply, nullptr); }));
    // The client is still usable, and the agent saw only the ping.
    EXPECT_EQ("agent 1.0", client->call_ping(0, nullptr));
    ASSERT_TRUE(agent.WaitFrames(1));
    EXPECT_EQ(1u, agent.Frames().size());
    EXPECT_EQ(0u, KindOf(agent.Frames()[0]));
}

TEST_F(ExchangeClientTest, PingWithStopSetIsSentAndGivesUpAfterOneShortWait) {
    const std::string endpoint = Endpoint("stopped");
    FakeAgentEnd agent(endpoint, [](const FakeAgentEnd::Frame&) { return Silence(); });
    auto client = Client(endpoint, 60000);
    ywCore::manualresetevent stop(true);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ("MqClientProxy - timed_receive timeout error.",
              ErrorOf([&] { client->call_ping(0, stop.GetHandle()); }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(agent.WaitFrames(1));
    EXPECT_TRUE(zvtest::AnyLogContains("timed_receive timeout error: long [60000] ms"));
    EXPECT_FALSE(client->IsBound());
}

TEST_F(ExchangeClientTest, StopEventNotSetLetsTheCallFinish) {
    const std::string endpoint = Endpoint("running");
    FakeAgentEnd agent(endpoint, [](const FakeAgentEnd::Frame& frame) {
        FakeAgentEnd::Action action = EchoScript(frame);
        action.delay = std::chrono::milliseconds(150);
        return action;
    });
    auto client = Client(endpoint, 60000);
    ywCore::manualresetevent stop(false);
    EXPECT_EQ("agent 1.0", client->call_ping(0, stop.GetHandle()));
}

TEST_F(ExchangeClientTest, LateReplyNeverAnswersTheNextRequest) {
    const std::string endpoint = Endpoint("late");
    std::atomic<int> requests{0};
    FakeAgentEnd agent(endpoint, [&](const FakeAgentEnd::Frame& frame) {
        FakeAgentEnd::Action action = EchoScript(frame);
        // The first ping is answered only after the client gave up.
        if (++requests == 1) action.delay = std::chrono::milliseconds(400);
        return action;
    });
    auto client = Client(endpoint, 100);
    EXPECT_EQ("MqClientProxy - timed_receive timeout error.",
              ErrorOf([&] { client->call_ping(0, nullptr); }));
    ClientManifestExchangeData_ptr_t reply;
    client->sync_exchange("abc", "second", {5}, reply, nullptr);
    ASSERT_TRUE(reply);
    EXPECT_EQ("second", reply->GetInputManifest());
    ASSERT_TRUE(agent.WaitFrames(2));
    EXPECT_EQ(2, agent.Frames()[1].connection);
}

TEST_F(ExchangeClientTest, NoSocketFailsNamingThePath) {
    const std::string endpoint = Endpoint("absent");
    try {
        Client(endpoint);
        FAIL() << "connected without a socket";
    } catch (const w32_exception& e) {
        EXPECT_EQ(2u, e.GetErrorCode());
        EXPECT_NE(std::string::npos, std::string(e.what()).find(SocketPathOf(endpoint)));
    }
    EXPECT_TRUE(zvtest::AnyLogContains("endpoint [" + endpoint +
                                       "], suffix [], queue length [10], max message size "
                                       "[524288]"));
}

TEST_F(ExchangeClientTest, ReplacedClientsNeverRemoveTheAgentSocket) {
    const std::string endpoint = Endpoint("replace");
    std::atomic<int> pings{0};
    FakeAgentEnd agent(endpoint, [&](const FakeAgentEnd::Frame& frame) {
        // The pings of the first three clients are dropped.
        if (KindOf(frame) == 0 && ++pings <= 3) return Silence();
        return EchoScript(frame);
    });
    for (int i = 0; i < 3; ++i) {
        auto client = Client(endpoint, 100);
        EXPECT_THROW(client->call_ping(0, nullptr), std::runtime_error);
    }
    EXPECT_TRUE(boost::filesystem::exists(agent.Path()));
    auto fourth = Client(endpoint, 2000);
    EXPECT_EQ("agent 1.0", fourth->call_ping(0, nullptr));
    fourth->Unbind();
    EXPECT_FALSE(fourth->IsBound());
    fourth.reset();
    EXPECT_TRUE(boost::filesystem::exists(agent.Path()));
}

// Against the agent's own server end: the ping's answer as it sent it, an
// exchange answered by its handler, and a refused exchange that leaves the
// client to its reply time-out but still bound.
TEST_F(ExchangeClientTest, AgentServerEndAnswersPingAndExchange) {
    const std::string endpoint = Endpoint("server");
    PluginAppData();
    zvIPC::MqServerRegistration server(endpoint, "", 10, 524288);
    server.pingHandler = [](const zvIPC::MqPing::Input&) {
        return zvIPC::MqPing::Results{std::string("1.2\0x", 5)};
    };
    server.exchangeHandler = [](const zvIPC::MqExchange::Input& in) {
        if (in.clientId != "abc") throw zvIPC::MqRequestRefused("not this endpoint's device");
        return zvIPC::MqExchange::Results{"re: " + in.command, {in.data.rbegin(), in.data.rend()}};
    };
    std::atomic<bool> stop{false};
    auto serving = std::async(std::launch::async, [&] {
        server.Serve(
            zvIPC::MqTimeouts(pt::milliseconds(20), pt::seconds(60), [&] { return stop.load(); }));
    });
    {
        auto client = Client(endpoint, 300);
        EXPECT_EQ(std::string("1.2\0x", 5), client->call_ping(0, nullptr));
        ClientManifestExchangeData_ptr_t reply;
        client->sync_exchange("abc", "<m/>", {1, 2}, reply, nullptr);
        ASSERT_TRUE(reply);
        EXPECT_EQ("re: <m/>", reply->GetInputManifest());
        byte_vector_t data;
        reply->GetData(data);
        EXPECT_EQ((byte_vector_t{2, 1}), data);

        ClientManifestExchangeData_ptr_t refused;
        EXPECT_EQ("MqClientProxy - timed_receive timeout error.",
                  ErrorOf([&] { client->sync_exchange("xyz", "", {}, refused, nullptr); }));
        EXPECT_FALSE(refused);
        EXPECT_TRUE(client->IsBound());
        client->sync_exchange("abc", "again", {}, reply, nullptr);
        EXPECT_EQ("re: again", reply->GetInputManifest());
    }
    stop = true;
    ASSERT_EQ(std::future_status::ready, serving.wait_for(std::chrono::seconds(30)));
    serving.get();
}

}  // namespace
