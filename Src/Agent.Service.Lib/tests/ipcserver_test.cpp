// The agent's end of the plug-in endpoints: the local IPC server with its
// endpoint table, and each endpoint's work answering pings, exchanges
// through the synchronous server queue processor, and frames it cannot or
// must not serve.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/ipc/LocalIpcServer.h"
#include "core/errors/exceptions.h"
#include "plugin_fake.h"
#include "router_test_support.h"

namespace {

using namespace routingtest;
using plugintest::PluginFake;
using zvtest::AnyLogContains;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPluginA = "PLUGIN-A-7c1e.YWWP";
constexpr const char* kPluginB = "PLUGIN-B-0d2f.YWWP";

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}
Bytes Word(std::uint64_t value) {
    return PluginFake::Word(value);
}
// An exchange request frame with this kind word.
Bytes ExchangeFrame(std::uint64_t kind, const std::string& id, const std::string& manifest) {
    return Cat(
        {Word(kind), Word(id.size()), Text(id), Word(manifest.size()), Text(manifest), Word(0)});
}

class IpcServerTest : public RouterTest {
protected:
    struct Call {
        utf_string deviceId;
        utf_string manifest;
    };

    void TearDown() override {
        server.reset();
        RouterTest::TearDown();
    }

    // Exchanges go to the pair's synchronous processor, as the agent's go to
    // its SyncServerQueueProcessor; each call is recorded first.
    void StartServer() {
        IpcServerWork::Services_t services;
        services.processSyncCall = [this](ywAsyncRpcCommon::ServerManifestExchangeData_t& data) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_calls.push_back({data.GetDeviceId(), data.GetInputManifest()});
            }
            if (onCall) onCall();
            pair.syncQP.ProcessSyncCall(data, ywAsyncRpcCommon::RpcCallContext_ptr_t());
        };
        services.agentVersion = [] { return utf_string("0.0.0.0"); };
        server = std::make_unique<LocalIpcServer>("ipc_mq_v1", services);
        server->Start(false);
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    // A message for the plug-in's device, queued by a send work on the
    // agent's pool as the router queues it.
    std::shared_ptr<AgentAsyncSendWork> QueueFor(const utf_string& deviceId) {
        const MessageRoutingInfo_t route(&pair.sync, true, deviceId,
                                         AgentTaskHandlerNames::kAgentToPlugin);
        auto work = std::make_shared<AgentAsyncSendWork>(state, Request("Report", "Discovery"),
                                                         route, false, true);
        pair.pool.GetThreadpool().submitwork(work);
        EXPECT_TRUE(zvtest::WaitUntil([&] { return pair.syncQP.HasSendData(deviceId); }));
        return work;
    }

    std::function<void()> onCall;
    std::unique_ptr<LocalIpcServer> server;

private:
    std::mutex m_lock;
    std::vector<Call> m_calls;
};

TEST_F(IpcServerTest, FramesThatCannotBeReadOrHaveNoKindAreDroppedAndTheNextPingIsAnswered) {
    StartServer();
    server->AddEndpoint("ipc_mq_v1", kPluginA);
    PluginFake plugin(kPluginA, kPluginA, kAgentId);
    struct Dropped {
        const char* what;
        Bytes frame;
        const char* warning;  // null: dropped without a word
    };
    const Dropped cases[] = {
        {"7 bytes", Bytes(7, 0),
         "malformed request dropped, received [7] bytes: IpcExchangeSerializer: GetSimple(T) "
         "buffer underflow"},
        {"manifest longer than sent", Cat({Word(1), Word(1), Text("x"), Word(100), Text("ab")}),
         "malformed request dropped, received [27] bytes: IpcExchangeSerializer: GetSimple(T) "
         "buffer underflow"},
        {"kind 2", Word(2), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plugin.SendRaw(c.frame);
        Bytes reply;
        EXPECT_FALSE(plugin.ReceiveRaw(reply, 300));
        if (c.warning) {
            EXPECT_TRUE(AnyLogContains(c.warning));
        }
        // The work goes on serving: a ping of exactly 8 bytes, and one with
        // bytes after the kind word, get V = 7 and the version.
        for (const Bytes& ping : {Word(0), Cat({Word(0), Text("tail")})}) {
            plugin.SendRaw(ping);
            ASSERT_TRUE(plugin.ReceiveRaw(reply, 5000));
            EXPECT_EQ(reply, Cat({Word(7), Text("0.0.0.0")}));
        }
    }
    EXPECT_TRUE(Calls().empty());
}

TEST_F(IpcServerTest, TheKindIsTheLowHalfOfTheKindWordAndAManifestEndsAtItsZeroByte) {
    StartServer();
    server->AddEndpoint("ipc_mq_v1", kPluginA);
    PluginFake plugin(kPluginA, kPluginA, kAgentId);
    Bytes reply;
    plugin.SendRaw(Word(0x700000000ULL));
    ASSERT_TRUE(plugin.ReceiveRaw(reply, 5000));
    EXPECT_EQ(reply, Cat({Word(7), Text("0.0.0.0")}));

    plugin.SendRaw(ExchangeFrame(0x500000001ULL, kPluginA, std::string("abc\0def", 7)));
    ASSERT_TRUE(plugin.ReceiveRaw(reply, 5000));
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].deviceId, kPluginA);
    EXPECT_EQ(Calls()[0].manifest, "abc");
    // An exchange reply: C, the command, R, the data.
    ASSERT_GE(reply.size(), 16u);
    std::uint64_t commandSize = 0;
    std::memcpy(&commandSize, reply.data(), 8);
    EXPECT_EQ(reply.size(), 16u + commandSize);
}

TEST_F(IpcServerTest, ATaskQueuedOnTheSyncTaskManagerReachesThePluginThroughItsPolls) {
    StartServer();
    server->AddEndpoint("ipc_mq_v1", kPluginA);
    PluginFake plugin(kPluginA, kPluginA, kAgentId);
    EXPECT_EQ(plugin.Ping(), "0.0.0.0");
    auto work = QueueFor(kPluginA);
    // The plug-in collects the message, answers the task, and its answer
    // completes the agent's send.
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            plugin.Poll();
            return PeerInbox::Get().Count() == 1 &&
                   ywCore::WaitForSingleEvent(work->GetDeferredCompletionEvent(), 0) == 0;
        },
        std::chrono::milliseconds(10000)));
    const auto delivered = PeerInbox::Get().All()[0];
    EXPECT_EQ(delivered.deviceId, kAgentId);
    EXPECT_EQ(delivered.message.GetMessageType(), "Report");
    EXPECT_NE(work->GetSendStatus(), 0);
    for (const auto& call : Calls()) EXPECT_EQ(call.deviceId, kPluginA);
}

TEST_F(IpcServerTest, AnExchangeIsServedOnlyForTheEndpointsDeviceUnderItsRegisteredSpelling) {
    StartServer();
    server->AddEndpoint("ipc_mq_v1", kPluginA);
    server->AddEndpoint("ipc_mq_v1", kPluginB);
    QueueFor(kPluginB);
    {
        // A's process names B's device: no processor call, no reply, and
        // B's message stays where it was.
        PluginFake liar(kPluginB, kPluginA, kAgentId);
        EXPECT_THROW(liar.Poll(1500), std::runtime_error);
        EXPECT_TRUE(AnyLogContains(std::string("exchange refused: device ID [") + kPluginB +
                                   "] does not match endpoint [" + kPluginA + "]"));
        EXPECT_TRUE(Calls().empty());
        EXPECT_TRUE(pair.syncQP.HasSendData(kPluginB));
        EXPECT_EQ(PeerInbox::Get().Count(), 0u);
        // The work still serves the endpoint.
        EXPECT_EQ(liar.Ping(), "0.0.0.0");
    }
    // A's own ID in other letters is served, under the registered spelling,
    // which the task tables match byte for byte.
    utf_string lower = kPluginA;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    PluginFake own(lower, kPluginA, kAgentId);
    own.Poll();
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].deviceId, kPluginA);
    EXPECT_TRUE(pair.syncQP.IsClientConnected(kPluginA));
    EXPECT_TRUE(pair.syncQP.HasSendData(kPluginB));
}

TEST_F(IpcServerTest, EndpointsCompareWithoutCaseAndADuplicateLeavesTheFirstOneServing) {
    StartServer();
    // The protocol text selects nothing.
    server->AddEndpoint("no-such-protocol", "Endpoint-E");
    try {
        server->AddEndpoint("ipc_mq_v1", "endpoint-e");
        FAIL() << "a duplicate endpoint was accepted";
    } catch (const ywException& e) {
        EXPECT_EQ(e.GetErrorCode(), 76u);
        EXPECT_STREQ(e.what(), "duplicate endpoint [endpoint-e]");
    }
    EXPECT_EQ(zvtest::LinesContaining("duplicate endpoint [endpoint-e]").at(0).level,
              ywCore::logger::warning);
    PluginFake plugin("Endpoint-E", "Endpoint-E", kAgentId);
    EXPECT_EQ(plugin.Ping(), "0.0.0.0");

    EXPECT_FALSE(server->RemoveEndpoint("ipc_mq_v1", "never-added"));
    EXPECT_TRUE(AnyLogContains("endpoint [never-added] returns flag [0]"));
    EXPECT_EQ(plugin.Ping(), "0.0.0.0");
}

TEST_F(IpcServerTest, ARemovedEndpointEndsWithinTwoSecondsAndItsSocketLeavesTheFolder) {
    StartServer();
    server->AddEndpoint("ipc_mq_v1", kPluginA);
    const std::string socket = server->FindEndpoint(kPluginA)->SocketPath();
    ASSERT_TRUE(boost::filesystem::exists(socket));
    {
        // A connected plug-in does not keep the work alive.
        PluginFake plugin(kPluginA, kPluginA, kAgentId);
        EXPECT_EQ(plugin.Ping(), "0.0.0.0");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(server->RemoveEndpoint("ipc_mq_v1", kPluginA));
        EXPECT_TRUE(AnyLogContains(std::string("endpoint [") + kPluginA + "] returns flag [1]"));
        EXPECT_TRUE(zvtest::WaitUntil([&] { return !boost::filesystem::exists(socket); },
                                      std::chrono::milliseconds(2000)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    }
    EXPECT_EQ(server->FindEndpoint(kPluginA), nullptr);
    // The name is free for a new endpoint.
    server->AddEndpoint("ipc_mq_v1", kPluginA);
    PluginFake again(kPluginA, kPluginA, kAgentId);
    EXPECT_EQ(again.Ping(), "0.0.0.0");
}

TEST_F(IpcServerTest, ARemovedEndpointsSocketIsGoneWhenTheRemovalReturns) {
    // A restart removes the old device ID's endpoint and adds the new one at
    // once: nothing may still listen under the old name by then, even while
    // a plug-in is connected and the loop has not yet seen the stop.
    StartServer();
    server->AddEndpoint("ipc_mq_v1", kPluginA);
    const std::string socket = server->FindEndpoint(kPluginA)->SocketPath();
    PluginFake plugin(kPluginA, kPluginA, kAgentId);
    EXPECT_EQ(plugin.Ping(), "0.0.0.0");
    ASSERT_TRUE(server->RemoveEndpoint("ipc_mq_v1", kPluginA));
    EXPECT_FALSE(boost::filesystem::exists(boost::filesystem::symlink_status(socket)));
    server->AddEndpoint("ipc_mq_v1", kPluginB);
    EXPECT_FALSE(boost::filesystem::exists(boost::filesystem::symlink_status(socket)));
}

TEST_F(IpcServerTest, StopDuringAnExchangeReturnsOnceTheExchangeEndedAndTwiceIsHarmless) {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    onCall = [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            entered = true;
        }
        changed.notify_all();
        // The queue processor takes its time.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
    StartServer();
    server->AddEndpoint("ipc_mq_v1", kPluginA);
    const std::string socket = server->FindEndpoint(kPluginA)->SocketPath();
    PluginFake plugin(kPluginA, kPluginA, kAgentId);
    std::thread poller([&] {
        try {
            plugin.Poll(5000);
        } catch (const std::exception&) {
            // The reply may be lost with the stop.
        }
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return entered; }));
    }
    const auto start = std::chrono::steady_clock::now();
    server->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    poller.join();
    EXPECT_EQ(server->FindEndpoint(kPluginA), nullptr);
    EXPECT_FALSE(boost::filesystem::exists(socket));
    server->Stop();
    // Stopped: the wait for the end returns at once.
    server->WaitForShutdown();
}

TEST_F(IpcServerTest, AnEndpointAddedOnceTheServerStoppedIsRefusedAndMakesNoSocket) {
    // A plug-in start racing the agent's stop must not leave a socket file
    // that nothing removes before a signal ends the process.
    StartServer();
    server->AddEndpoint("ipc_mq_v1", kPluginA);
    const boost::filesystem::path folder =
        boost::filesystem::path(server->FindEndpoint(kPluginA)->SocketPath()).parent_path();
    server->Stop();
    try {
        server->AddEndpoint("ipc_mq_v1", kPluginB);
        ADD_FAILURE() << "an endpoint was added to a stopped server";
    } catch (const ywException& e) {
        EXPECT_EQ(108u, e.GetErrorCode());
        EXPECT_NE(std::string::npos, std::string(e.what()).find(kPluginB));
    }
    EXPECT_EQ(server->FindEndpoint(kPluginB), nullptr);
    for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("PLUGIN-"))
            << entry.path();
    }
    // A server started again takes endpoints again.
    server->Start(false);
    server->AddEndpoint("ipc_mq_v1", kPluginB);
    PluginFake plugin(kPluginB, kPluginB, kAgentId);
    EXPECT_EQ(plugin.Ping(), "0.0.0.0");
}

TEST_F(IpcServerTest, StartWithWaitingReturnsOnlyOnceAnotherThreadStops) {
    IpcServerWork::Services_t services;
    services.agentVersion = [] { return utf_string("0.0.0.0"); };
    server = std::make_unique<LocalIpcServer>("ipc_mq_v1", services);
    auto started = std::async(std::launch::async, [&] { server->Start(true); });
    EXPECT_EQ(started.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    server->Stop();
    EXPECT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    started.get();
}

// Every work holds one of the pool's 128 threads for its whole life: the
// 129th endpoint waits in the pool's queue until one of the others ends.
TEST_F(IpcServerTest, TheEndpointBeyondThePoolsThreadsIsServedOnceAnotherEnds) {
    StartServer();
    std::vector<std::string> names;
    for (int i = 0; i <= LocalIpcServer::kMaxThreads; ++i) {
        names.push_back("EP-" + std::to_string(i) + ".YWWP");
        server->AddEndpoint("ipc_mq_v1", names.back());
    }
    {
        PluginFake first(names.front(), names.front(), kAgentId);
        EXPECT_EQ(first.Ping(), "0.0.0.0");
        PluginFake waiting(names.back(), names.back(), kAgentId);
        EXPECT_THROW(waiting.Ping(500), std::exception);
    }
    ASSERT_TRUE(server->RemoveEndpoint("ipc_mq_v1", names.front()));
    PluginFake last(names.back(), names.back(), kAgentId);
    EXPECT_EQ(last.Ping(5000), "0.0.0.0");
}

}  // namespace
