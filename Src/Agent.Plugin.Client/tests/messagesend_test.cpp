// A plug-in's sends and deliveries through its executer: how a send
// completes the message and what it counts, the total allowed time its send
// work takes from the message, sends that never reach the agent coming back
// as failed, and which deliveries a waiter of the response queue takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent.Interprocess.Comm/PerformanceCounters.h"
#include "Agent.Plugin.Client/Limits.h"
#include "Agent.Plugin.Client/Plugin2AgentSendWork.h"
#include "Agent.Plugin.Client/SyncClientQueueProcessor.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "AsyncRpcCommon/service/AliveMutex.h"
#include "core/errors/ErrorText.h"
#include "core/errors/exceptions.h"
#include "plugin_test_support.h"
#include "wait_until.h"

namespace {

using namespace pluginclienttest;
using ywAsyncRpcCommon::AgentMessage_t;
using ZorvikAgentPluginClientImpl::Plugin2AgentSendWork;
using ZorvikAgentPluginClientImpl::Plugin2AgentSendWorkCallback;

const char kNilId[] = "00000000-0000-0000-0000-000000000000";

// Counters that remember every change, shared by all counter objects the
// executer makes.
struct CounterLog {
    std::mutex lock;
    std::vector<std::string> increments;  // "category/counter/amount"
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(lock);
        return increments;
    }
};

class RecordingCounters : public zvIPC::PerformanceCountersNoop {
public:
    explicit RecordingCounters(std::shared_ptr<CounterLog> log) : m_log(std::move(log)) {}
    void Increment(const std::string& category, const std::string& counter,
                   unsigned long amount) override {
        std::lock_guard<std::mutex> guard(m_log->lock);
        m_log->increments.push_back(category + "/" + counter + "/" + std::to_string(amount));
    }

private:
    std::shared_ptr<CounterLog> m_log;
};

class MessageSendTest : public PluginTest {
protected:
    void SetUp() override {
        zvIPC::PerformanceCounters::SetImplFactoryForTests([log = counters](const auto&) {
            return std::unique_ptr<zvIPC::IPerformanceCounters>(new RecordingCounters(log));
        });
        PluginTest::SetUp();
    }
    void TearDown() override {
        PluginTest::TearDown();
        zvIPC::PerformanceCounters::SetImplFactoryForTests(nullptr);
    }
    // A started executer with its endpoint set up against an alive block of
    // the test's own; the agent's socket does not exist, so nothing is
    // ever exchanged.
    void StartExecuter() {
        alive.Create("Global" + agentEndpoint, {});
        Executer().Start();
        Executer().SetupEndpoint(
            agentEndpoint, clientId, "ipc_mq_v1",
            [this](const AgentMessage_t& m) { Record(received, m); },
            [this](const AgentMessage_t& m) { Record(failed, m); });
    }
    void Record(std::vector<AgentMessage_t>& list, const AgentMessage_t& message) {
        std::lock_guard<std::mutex> guard(lock);
        list.push_back(message);
    }
    std::size_t Count(const std::vector<AgentMessage_t>& list) {
        std::lock_guard<std::mutex> guard(lock);
        return list.size();
    }
    static AgentMessage_t Request(const std::string& id, const std::string& timeout) {
        AgentMessage_t message;
        if (!id.empty()) message.SetMessageId(id);
        message.SetMessageType("Probe");
        message.SetTimeout(timeout);
        return message;
    }

    std::shared_ptr<CounterLog> counters = std::make_shared<CounterLog>();
    ywAsyncRpcCommon::AliveMutex alive;
    std::mutex lock;
    std::vector<AgentMessage_t> received;
    std::vector<AgentMessage_t> failed;
};

TEST_F(MessageSendTest, SendCompletesIdTimeAndTimeoutInPlace) {
    StartExecuter();
    const struct {
        const char* id;  // as given; "" leaves it out
        const char* timeout;
        bool keepsId;
        const char* sentTimeout;
        DWORD totalMs;
    } rows[] = {
        {"", "", false, "300", 300000},
        {kNilId, "", false, "300", 300000},
        {"5e7d3c1a-0000-4000-8000-00000000abcd", "65", true, "65", 65000},
        {"caller-chosen", "60", true, "60", 60000},
    };
    const auto before = ywAsyncRpcCommon::UtcNowWholeSeconds();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        AgentMessage_t message = Request(row.id, row.timeout);
        std::string seenByCallback;
        const auto result = ZorvikAgentPluginClient::Communications::instance()->SendMessage(
            message, [&](AgentMessage_t& m) { seenByCallback = m.GetMessageId(); }, 2147483647);
        EXPECT_TRUE(result.queued);
        if (row.keepsId) {
            EXPECT_EQ(row.id, message.GetMessageId());
        } else {
            EXPECT_EQ(36u, message.GetMessageId().size());
            EXPECT_FALSE(zv::uuid::IsNilText(message.GetMessageId()));
        }
        EXPECT_EQ(message.GetMessageId(), seenByCallback);
        EXPECT_EQ(row.sentTimeout, message.GetTimeout());
        const auto created =
            ywAsyncRpcCommon::FromMessageTimeText(message.GetValue("CreationTime"));
        EXPECT_LE(before, created);
        EXPECT_LE(created, ywAsyncRpcCommon::UtcNowWholeSeconds());

        // The send work's copy waits the message's own time.
        const auto work = std::make_shared<Plugin2AgentSendWork>(
            std::make_shared<Plugin2AgentSendWorkCallback>(&Executer().GetTaskManager(),
                                                           Executer().GetServerId()),
            message);
        work->OnStart();
        EXPECT_EQ(row.totalMs, work->GetTotalTimeout());
    }
    EXPECT_EQ(4u,
              zvtest::LinesContaining("calling message handler, max pending [2147483647]").size());
}

// Texts that are no finite number of seconds still give a defined wait;
// text that is no number at all fails the work's start.
// The result of a send shows the message its work sends: one handed over
// is that very message (its data's buffer moved along, not copied), as the
// send completed it; a caller that keeps its own sees the work's copy.
TEST_F(MessageSendTest, TheResultHoldsTheMessageItsWorkSends) {
    StartExecuter();
    auto& communications = *ZorvikAgentPluginClient::Communications::instance();
    AgentMessage_t handed = Request("", "");
    handed.SetMessageData(std::string(1 << 20, 'd'));
    const char* const buffer = handed.find("MessageData")->second.data();
    const auto taken = communications.SendMessage(std::move(handed), 2147483647);
    ASSERT_TRUE(taken.message);
    EXPECT_EQ(buffer, taken.message->find("MessageData")->second.data());
    EXPECT_EQ("300", taken.message->GetTimeout());
    EXPECT_FALSE(zv::uuid::IsNilText(taken.message->GetMessageId()));

    AgentMessage_t kept = Request("", "7");
    kept.SetMessageData("small");
    const auto copied = communications.SendMessage(kept, 2147483647);
    ASSERT_TRUE(copied.message);
    EXPECT_NE(&kept, copied.message.get());
    EXPECT_EQ(kept.GetMessageId(), copied.message->GetMessageId());
    EXPECT_EQ("7", copied.message->GetTimeout());
    EXPECT_EQ("small", copied.message->GetMessageData());
}

TEST_F(MessageSendTest, SendWorkTotalTimeFollowsTheMessageTimeout) {
    const struct {
        const char* timeout;
        DWORD totalMs;
    } rows[] = {{"nan", 300000}, {"-5", 300000},   {"inf", INFINITE},
                {"1.5", 1500},   {"1e3", 1000000}, {"0", 0}};
    auto callback = std::make_shared<Plugin2AgentSendWorkCallback>(nullptr, "ncalrpc:YWA1");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.timeout);
        Plugin2AgentSendWork work(callback, Request("id-1", row.timeout));
        work.OnStart();
        EXPECT_EQ(row.totalMs, work.GetTotalTimeout());
        EXPECT_TRUE(zvtest::AnyLogContains(" - total allowed time [" + std::to_string(row.totalMs) +
                                           "] ms, MessageID [id-1]"));
    }
    Plugin2AgentSendWork unreadable(callback, Request("id-2", "12abc"));
    EXPECT_THROW(unreadable.OnStart(), boost::bad_lexical_cast);
}

// The data objects of the send: the properties first, then each file in
// the message's order.
TEST_F(MessageSendTest, SendWorkCarriesPropertiesThenFilesInOrder) {
    AgentMessage_t message = Request("id-3", "");
    for (const char* name : {"b-second", "a-first-by-name", "c-third"}) {
        message.GetFiles().push_back(ywAsyncRpcCommon::PropertyMapToData(
            ywAsyncRpcCommon::CPropertyMap(), true, name, ywAsyncRpcCommon::CPropertyMap(), false));
    }
    auto callback = std::make_shared<Plugin2AgentSendWorkCallback>(nullptr, "ncalrpc:YWA1");
    Plugin2AgentSendWork work(callback, message);
    message.GetFiles().clear();
    message.SetMessageType("ChangedAfterwards");
    EXPECT_EQ("Probe", work.GetMessage().GetMessageType());
    EXPECT_EQ(3u, work.GetMessage().GetFiles().size());
    EXPECT_EQ(5u, work.AddFile(ywAsyncRpcCommon::PropertyMapToData(
                      ywAsyncRpcCommon::CPropertyMap(), true, "extra",
                      ywAsyncRpcCommon::CPropertyMap(), false)));
    EXPECT_EQ("ah_Plugin2AgentHandler", callback->GetTargetHandler());
}

// A message is measured as it travels: two data texts of one length, one of
// them quotes that the XML text writes as entities of six bytes each.
TEST_F(MessageSendTest, AMessageTooLargeAsItTravelsIsRefusedBeforeItIsQueued) {
    StartExecuter();
    ZorvikAgentPluginClientImpl::SetSentMessageLimitForTests(1000);
    AgentMessage_t plain = Request("", "");
    plain.SetMessageData(std::string(200, 'a'));
    EXPECT_TRUE(Executer().SendMessage(plain, 2147483647).queued);
    AgentMessage_t quotes = Request("", "");
    quotes.SetMessageData(std::string(200, '"'));
    try {
        Executer().SendMessage(quotes, 2147483647);
        ADD_FAILURE() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(27u, e.GetErrorCode());
        EXPECT_STREQ("the XML text exceeds the limit of [1000] bytes", e.what());
    }
    ZorvikAgentPluginClientImpl::SetSentMessageLimitForTests(
        ZorvikAgentPluginClientImpl::kMaxSentMessageBytes);
}

TEST_F(MessageSendTest, CountIsTheWaitingEntriesPlusOneWhateverTheMaximum) {
    StartExecuter();
    AgentMessage_t first = Request("", "");
    EXPECT_EQ(1u, Executer().SendMessage(first, 2147483647).count);

    auto& processor = *ZorvikAgentPluginClientImpl::SyncClientQueueProcessor::instance();
    for (int i = 0; i < 5; ++i) {
        processor.Send(Executer().GetServerId(),
                       ywAsyncRpcCommon::PropertyMapToData(
                           ywAsyncRpcCommon::CPropertyMap(), true, "waiting" + std::to_string(i),
                           ywAsyncRpcCommon::CPropertyMap(), false));
    }
    ASSERT_EQ(5u, processor.GetSendQueueSize(Executer().GetServerId()));
    for (const std::size_t maximum : {std::size_t(2147483647), std::size_t(1), std::size_t(0)}) {
        AgentMessage_t message = Request("", "");
        const auto result = Executer().SendMessage(message, maximum);
        EXPECT_TRUE(result.queued) << maximum;
        EXPECT_EQ(6u, result.count) << maximum;
        EXPECT_NE(nullptr, result.work) << maximum;
    }
}

TEST_F(MessageSendTest, RegistrationGivesSourceEndpointAndCounting) {
    StartExecuter();
    AgentMessage_t early = Request("", "");
    Executer().SendMessage(early, 1);
    EXPECT_EQ("", early.GetSourceEndpointId());
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Count(failed) == 1; }));
    EXPECT_EQ((std::vector<std::string>{}), counters->Take());

    ywAsyncRpcCommon::CPropertyMap registration;
    registration.Set("_pluginId", "probe");
    registration.Set("_agent_deviceID", "agent-device-7");
    Executer().SetupRegistrationInfo(registration);
    AgentMessage_t later = Request("", "");
    Executer().SendMessage(later, 1);
    EXPECT_EQ("agent-device-7", later.GetSourceEndpointId());
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Count(failed) == 2; }));
    const std::string category = "Zorvik: Plugin Message Counters (probe)";
    EXPECT_TRUE(zvtest::WaitUntil([&] { return counters->Take().size() == 2; }));
    // The work may fail back on its pool thread before the send counts
    // itself: the two come in either order.
    auto counted = counters->Take();
    std::sort(counted.begin(), counted.end());
    EXPECT_EQ((std::vector<std::string>{category + "/Messages Received Failed/1",
                                        category + "/Messages Sent/1"}),
              counted);
}

// The agent's socket is not there: the loop never gets to its first
// exchange, so every send ends at its first run and comes back once.
TEST_F(MessageSendTest, SendsBeforeTheFirstExchangeComeBackOnceEach) {
    StartExecuter();
    std::vector<ZorvikAgentPluginClientImpl::SendMessageResult_t> results;
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        AgentMessage_t message = Request("", "");
        results.push_back(Executer().SendMessage(message, 10));
        ids.push_back(message.GetMessageId());
    }
    for (const auto& result : results) EXPECT_TRUE(Executer().WaitWork(result, 10000));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Count(failed) == ids.size(); }));
    std::map<std::string, int> seen;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& message : failed) ++seen[message.GetMessageId()];
    }
    for (const auto& id : ids) EXPECT_EQ(1, seen[id]) << id;
    EXPECT_EQ(ids.size(), seen.size());
    EXPECT_EQ(0u, Count(received));
    EXPECT_TRUE(zvtest::AnyLogContains(", send status [0], "));

    // A result that queued nothing is not waited for.
    EXPECT_FALSE(Executer().WaitWork(ZorvikAgentPluginClientImpl::SendMessageResult_t(), INFINITE));
    EXPECT_TRUE(zvtest::AnyLogContains("status [0], timeout [4294967295] ms"));
}

// A send is on its way from the making of its work until it ends: dropped
// unrun, or come back as failed (the failure handed back first). A message
// refused as too large never was on its way.
TEST_F(MessageSendTest, ASendIsOnItsWayUntilItEndsOrIsDropped) {
    using ZorvikAgentPluginClientImpl::WaitUntilSendsEnd;
    EXPECT_TRUE(WaitUntilSendsEnd(0));
    auto callback = std::make_shared<Plugin2AgentSendWorkCallback>(nullptr, "ncalrpc:YWA1");
    {
        Plugin2AgentSendWork dropped(callback, Request("id-5", ""));
        EXPECT_FALSE(WaitUntilSendsEnd(10));
    }
    EXPECT_TRUE(WaitUntilSendsEnd(0));
    ZorvikAgentPluginClientImpl::SetSentMessageLimitForTests(100);
    EXPECT_THROW(Plugin2AgentSendWork(callback, Request("id-6", "")), w32_exception);
    ZorvikAgentPluginClientImpl::SetSentMessageLimitForTests(
        ZorvikAgentPluginClientImpl::kMaxSentMessageBytes);
    EXPECT_TRUE(WaitUntilSendsEnd(0));

    StartExecuter();
    AgentMessage_t message = Request("", "");
    const auto result = Executer().SendMessage(message, 10);
    ASSERT_TRUE(WaitUntilSendsEnd(10000));
    EXPECT_EQ(1u, Count(failed));
    // Ended although its work is still held.
    EXPECT_NE(nullptr, result.work);
}

TEST_F(MessageSendTest, WaiterOfTheResponseQueueTakesOnlyWhatItConsumes) {
    StartExecuter();
    ywAsyncRpcCommon::CPropertyMap registration;
    registration.Set("_pluginId", "probe");
    Executer().SetupRegistrationInfo(registration);
    const std::string category = "Zorvik: Plugin Message Counters (probe)";
    auto consumer = std::make_shared<ywAsyncRpcCommon::WaitableEvent>(
        "req-consumed", ywAsyncRpcCommon::kResponseConsumed, nullptr);
    auto onlooker = std::make_shared<ywAsyncRpcCommon::WaitableEvent>("req-looked-at", 0, nullptr);
    Executer().GetResponseQueue()->Add(consumer);
    Executer().GetResponseQueue()->Add(onlooker);

    const auto response = [](const std::string& to) {
        AgentMessage_t message;
        message.SetMessageId("resp-" + to);
        message.SetResponseTo(to);
        return message;
    };
    const struct {
        bool failedPath;
        const char* responseTo;  // "" for a request
        bool result;
        bool toCallback;
    } rows[] = {
        {false, "req-consumed", false, false}, {false, "req-looked-at", true, true},
        {false, "req-unknown", true, true},    {false, "", true, true},
        {true, "REQ-CONSUMED", false, false},  {true, "req-unknown", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.responseTo) + (row.failedPath ? " failed" : " received"));
        const std::size_t receivedBefore = Count(received);
        const std::size_t failedBefore = Count(failed);
        const AgentMessage_t message = response(row.responseTo);
        const bool result = row.failedPath ? Executer().DeliverFailedMessage(message)
                                           : Executer().OnMessageReceived(message);
        EXPECT_EQ(row.result, result);
        EXPECT_EQ(row.toCallback && !row.failedPath ? 1u : 0u, Count(received) - receivedBefore);
        EXPECT_EQ(row.toCallback && row.failedPath ? 1u : 0u, Count(failed) - failedBefore);
    }
    EXPECT_TRUE(consumer->IsSet());
    EXPECT_EQ("resp-REQ-CONSUMED", consumer->GetResponse().GetMessageId());
    EXPECT_EQ("resp-req-looked-at", onlooker->GetResponse().GetMessageId());
    // Every delivery counts, taken or not.
    const auto increments = counters->Take();
    EXPECT_EQ(4,
              std::count(increments.begin(), increments.end(), category + "/Messages Received/1"));
    EXPECT_EQ(2, std::count(increments.begin(), increments.end(),
                            category + "/Messages Received Failed/1"));
}

TEST_F(MessageSendTest, DeliveryWithoutCallbackDropsTheMessage) {
    AgentMessage_t request = Request("id-9", "");
    EXPECT_FALSE(Executer().DeliverMessage(request));
    EXPECT_FALSE(Executer().DeliverFailedMessage(request));
}

}  // namespace
