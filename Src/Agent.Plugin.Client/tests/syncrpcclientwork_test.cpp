// The plug-in's RPC client work: the exchange clients it makes for the IPC
// protocol, what it puts into the loop's slots, and its run on the
// executer's pool against the agent's end until the pool stops.
#include "Agent.Plugin.Client/SyncRpcClientWork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Agent.Plugin.Client/SyncClientQueueProcessor.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/processors/SmartLogging.h"
#include "core/errors/exceptions.h"
#include "core/threading/IThreadpool.h"
#include "plugin_test_support.h"

namespace {

using namespace pluginclienttest;
using ZorvikAgentPluginClientImpl::SyncRpcClientWork;

class SyncRpcClientWorkTest : public PluginTest {
protected:
    std::shared_ptr<SyncRpcClientWork> Work(const std::string& protocol) {
        auto work = std::make_shared<SyncRpcClientWork>(agentEndpoint, nullptr);
        work->Setup(clientId, "ncalrpc:" + agentEndpoint, protocol);
        return work;
    }
};

TEST_F(SyncRpcClientWorkTest, OnlyTheOneIpcProtocolMakesAClient) {
    FakeAgentEnd agent(clientId, EchoScript);
    Executer().Start();
    const struct {
        const char* protocol;
        bool accepted;
    } rows[] = {{"ipc_mq_v1", true}, {"IPC_MQ_V1", true},   {"Ipc_Mq_V1", true},
                {"ipc_mq_v", false}, {"ipc_mq_v1x", false}, {"ncalrpc", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.protocol);
        auto work = Work(row.protocol);
        work->SetThreadpoolPtr(&Executer().GetScheduler().GetThreadpool());
        const std::string text =
            std::string("Ipc protocol [") + row.protocol + "] is not supported!";
        if (row.accepted) {
            auto client = work->ManufactureIpcClient();
            ASSERT_TRUE(client);
            EXPECT_FALSE(client->IsBound());
            EXPECT_EQ("agent 1.0", client->call_ping(0, work->GetStopEvent()));
            EXPECT_FALSE(zvtest::AnyLogContains(text));
        } else {
            try {
                work->ManufactureIpcClient();
                ADD_FAILURE() << "accepted";
            } catch (const w32_exception& e) {
                EXPECT_EQ(6u, e.GetErrorCode());
                EXPECT_EQ(text, e.what());
            }
            const auto lines = zvtest::LinesContaining(text);
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(ywCore::logger::error, lines[0].level);
        }
        work->SetThreadpoolPtr(nullptr);
    }
}

TEST_F(SyncRpcClientWorkTest, SlotsNameBothEndsAndReadTheExecutersPollTimes) {
    auto work = Work("");
    EXPECT_EQ("ipc_mq_v1", work->GetIpcProtocol());
    EXPECT_TRUE(zvtest::AnyLogContains("ep [" + agentEndpoint + "], client ID [" + clientId +
                                       "], server ID [ncalrpc:" + agentEndpoint +
                                       "], Ipc protocol [ipc_mq_v1]"));
    EXPECT_EQ("ncalrpc:" + agentEndpoint, work->GetLogId());
    EXPECT_EQ(work->GetLogId(), work->GetDisplayId());
    EXPECT_EQ(clientId, work->GetClientId());
    EXPECT_EQ("ncalrpc:" + agentEndpoint, work->GetServerId());
    EXPECT_EQ(ZorvikAgentPluginClientImpl::SyncClientQueueProcessor::instance(),
              &work->GetQueueProcessor());

    EXPECT_EQ(5000u, work->GetClientPoll_ms());
    EXPECT_EQ(500u, work->GetClientShortPoll_ms());
    auto negative = Config({{"executer", "clientPoll_ms", "-3000"},
                            {"executer", "clientShortPoll_ms", "-700"},
                            {"executer", "FipsMode", "false"}});
    Executer().ProcessConfigXml(negative);
    EXPECT_EQ(3000u, work->GetClientPoll_ms());
    EXPECT_EQ(700u, work->GetClientShortPoll_ms());
    auto changed = Config({{"executer", "clientPoll_ms", "2000"}, {"executer", "FipsMode", "no"}});
    Executer().ProcessConfigXml(changed);
    EXPECT_EQ(2000u, work->GetClientPoll_ms());
    EXPECT_EQ(700u, work->GetClientShortPoll_ms());
}

// On the executer's pool: one ping, then exchanges; once the pool stops, an
// exchange waiting for its reply gives up through the stop and the loop
// ends.
TEST_F(SyncRpcClientWorkTest, RunsOnThePoolUntilItStops) {
    std::atomic<bool> answerExchanges{true};
    FakeAgentEnd agent(clientId, [&](const FakeAgentEnd::Frame& frame) {
        if (KindOf(frame) == 0) return PingAnswer("agent 1.0");
        return answerExchanges ? ExchangeAnswer("", "") : Silence();
    });
    auto idle = Config({{"executer", "clientPoll_ms", "100"},
                        {"executer", "clientShortPoll_ms", "20"},
                        {"executer", "FipsMode", "false"}});
    Executer().ProcessConfigXml(idle);
    Executer().Start();
    auto work = Work("ipc_mq_v1");
    Executer().GetScheduler().GetThreadpool().submitwork(ywCore::threadwork_ptr_t(work));
    ASSERT_TRUE(agent.WaitFrames(4));
    answerExchanges = false;
    const std::size_t seen = agent.Frames().size();
    ASSERT_TRUE(agent.WaitFrames(seen + 1));

    const auto frames = agent.Frames();
    EXPECT_EQ(0u, KindOf(frames[0]));
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(1u, KindOf(frames[i])) << i;
    const std::string display = "client id [ncalrpc:" + agentEndpoint + "]";
    EXPECT_TRUE(zvtest::AnyLogContains(display + " - ping returned: agent 1.0"));

    const auto started = std::chrono::steady_clock::now();
    Executer().Stop(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_TRUE(zvtest::AnyLogContains("MqClientProxy - timed_receive timeout error."));
    EXPECT_TRUE(zvtest::WaitUntil([&] { return zvtest::AnyLogContains("finished: " + display); },
                                  std::chrono::milliseconds(5000)));
    EXPECT_TRUE(work->IsStopRequested());
}

// Without the agent's socket the loop reports the failed ping loudly,
// waits its reconnect time and connects once the agent listens.
TEST_F(SyncRpcClientWorkTest, ConnectsOnceTheAgentListens) {
    auto work = Work("ipc_mq_v1");
    Executer().Start();
    Executer().GetScheduler().GetThreadpool().submitwork(ywCore::threadwork_ptr_t(work));
    const std::string failed = "ping() failed: client id [ncalrpc:" + agentEndpoint + "]";
    ASSERT_TRUE(zvtest::WaitUntil([&] { return zvtest::AnyLogContains(failed); },
                                  std::chrono::milliseconds(5000)));
    const auto firstFailure = std::chrono::steady_clock::now();
    const auto lines = zvtest::LinesContaining(failed);
    EXPECT_EQ(ywCore::logger::error, lines[0].level);
    EXPECT_NE(std::string::npos, lines[0].text.find(SocketPathOf(clientId)));

    FakeAgentEnd agent(clientId, [](const FakeAgentEnd::Frame& frame) {
        return KindOf(frame) == 0 ? PingAnswer("agent 1.0") : ExchangeAnswer("", "");
    });
    ASSERT_TRUE(agent.WaitFrames(1));
    const auto waited = std::chrono::steady_clock::now() - firstFailure;
    EXPECT_GE(waited, std::chrono::milliseconds(3500));
    EXPECT_LE(waited, std::chrono::milliseconds(6500));
    EXPECT_EQ(0u, KindOf(agent.Frames()[0]));
    Executer().Stop(5000);
}

// The work as it runs, with the reconnect waits it chooses recorded and
// then kept short, so that many failed attempts pass in little time.
class ReconnectRecordingWork : public SyncRpcClientWork {
public:
    using SyncRpcClientWork::SyncRpcClientWork;
    bool RescheduleOrSleep(DWORD timeoutMs, ywCore::event_handle_t resume) override {
        if (resume) return SyncRpcClientWork::RescheduleOrSleep(timeoutMs, std::move(resume));
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_waits.push_back(timeoutMs);
        }
        return SyncRpcClientWork::RescheduleOrSleep(10, nullptr);
    }
    std::vector<DWORD> Waits() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_waits;
    }

private:
    std::mutex m_lock;
    std::vector<DWORD> m_waits;
};

// Without the agent's socket every attempt fails: the first failure is
// reported at error, the repeats at verbose until the report is more than
// 30 minutes old, each attempt follows a randomised wait of 3750-6250 ms,
// and the work connects once the agent listens.
TEST_F(SyncRpcClientWorkTest, FailedPingsAreReportedLoudlyOnceAHalfHourAndRetriedAfterRandomWaits) {
    ywAsyncRpcCommon::SmartLogging::ResetForTests();
    // Shared with the clock: the loop may still log after a failed check.
    const auto clock = std::make_shared<std::atomic<std::int64_t>>(1000000000000);
    auto& nowNs = *clock;
    ywAsyncRpcCommon::SmartLogging::instance()->SetClockForTests([clock] { return clock->load(); });
    auto work = std::make_shared<ReconnectRecordingWork>(agentEndpoint, nullptr);
    work->Setup(clientId, "ncalrpc:" + agentEndpoint, "ipc_mq_v1");
    Executer().Start();
    Executer().GetScheduler().GetThreadpool().submitwork(ywCore::threadwork_ptr_t(work));
    const std::string failed = "ping() failed: client id [ncalrpc:" + agentEndpoint + "]";
    const auto failures = [&] { return zvtest::LinesContaining(failed); };
    ASSERT_TRUE(zvtest::WaitUntil([&] { return failures().size() >= 6; },
                                  std::chrono::milliseconds(10000)));

    // Just inside the window: still quiet. Past it: loud once more, and
    // quiet again after that.
    const std::int64_t windowNs = 1800000LL * 1000000;
    nowNs += windowNs;
    const std::size_t seen = failures().size();
    ASSERT_TRUE(zvtest::WaitUntil([&] { return failures().size() >= seen + 2; },
                                  std::chrono::milliseconds(10000)));
    const std::size_t beforeExpiry = failures().size();
    nowNs += 1000000;
    ASSERT_TRUE(zvtest::WaitUntil([&] { return failures().size() >= beforeExpiry + 4; },
                                  std::chrono::milliseconds(10000)));
    const auto lines = failures();
    std::vector<std::size_t> loud;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].level == ywCore::logger::error) {
            loud.push_back(i);
        } else {
            EXPECT_EQ(ywCore::logger::verbose, lines[i].level) << i;
        }
    }
    ASSERT_EQ(2u, loud.size()) << lines.size() << " lines";
    EXPECT_EQ(0u, loud[0]);
    // The line being written as the clock moved on may still be quiet.
    EXPECT_GE(loud[1], beforeExpiry);
    EXPECT_LE(loud[1], beforeExpiry + 1);

    FakeAgentEnd agent(clientId, [](const FakeAgentEnd::Frame& frame) {
        return KindOf(frame) == 0 ? PingAnswer("agent 1.0") : ExchangeAnswer("", "");
    });
    ASSERT_TRUE(agent.WaitFrames(2));
    EXPECT_EQ(0u, KindOf(agent.Frames()[0]));
    EXPECT_EQ(1u, KindOf(agent.Frames()[1]));
    EXPECT_TRUE(zvtest::AnyLogContains("client id [ncalrpc:" + agentEndpoint +
                                       "] - ping returned: agent 1.0"));
    Executer().Stop(5000);

    // One wait after every failure, and only after failures.
    const auto waits = work->Waits();
    EXPECT_EQ(failures().size(), waits.size());
    std::set<DWORD> distinct;
    for (const DWORD wait : waits) {
        EXPECT_GE(wait, 3750u);
        EXPECT_LE(wait, 6250u);
        distinct.insert(wait);
    }
    // Randomised, not one fixed value.
    EXPECT_GT(distinct.size(), 1u);
    ywAsyncRpcCommon::SmartLogging::ResetForTests();
}

// The data bytes an exchange request carries.
std::size_t ExchangeDataSize(const FakeAgentEnd::Frame& frame) {
    std::size_t at = 8;
    for (int run = 0; run < 2; ++run) {
        std::uint64_t size = 0;
        std::memcpy(&size, frame.body.data() + at, 8);
        at += 8 + size;
    }
    std::uint64_t size = 0;
    std::memcpy(&size, frame.body.data() + at, 8);
    return size;
}

// Data queued for the agent ends the loop's idle pause at once.
TEST_F(SyncRpcClientWorkTest, QueuedDataEndsTheIdlePause) {
    FakeAgentEnd agent(clientId, [](const FakeAgentEnd::Frame& frame) {
        return KindOf(frame) == 0 ? PingAnswer("agent 1.0") : ExchangeAnswer("", "");
    });
    // Every idle pause is the long poll.
    auto slow = Config({{"executer", "clientPoll_ms", "5000"},
                        {"executer", "clientShortPoll_ms", "5000"},
                        {"executer", "FipsMode", "false"}});
    Executer().ProcessConfigXml(slow);
    Executer().Start();
    auto work = Work("ipc_mq_v1");
    Executer().GetScheduler().GetThreadpool().submitwork(ywCore::threadwork_ptr_t(work));
    ASSERT_TRUE(agent.WaitFrames(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t before = agent.Frames().size();
    const auto queued = std::chrono::steady_clock::now();
    ywAsyncRpcCommon::CPropertyMap content{{"k", "v"}};
    ZorvikAgentPluginClientImpl::SyncClientQueueProcessor::instance()->Send(
        work->GetServerId(), ywAsyncRpcCommon::PropertyMapToData(content, true, "data", {}, false));
    ASSERT_TRUE(agent.WaitFrames(before + 1));
    EXPECT_LT(std::chrono::steady_clock::now() - queued, std::chrono::milliseconds(2000));
    EXPECT_GT(ExchangeDataSize(agent.Frames()[before]), 0u);
    EXPECT_TRUE(zvtest::AnyLogContains("], timeout [5000] ms, sleeping"));
    Executer().Stop(5000);
}

}  // namespace
