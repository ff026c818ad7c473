// Messages leaving the agent as send works: their time limit, their data
// objects, the failure response of a send that failed (and the end of the
// chain there), and the waits on a routed work.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "router_test_support.h"

namespace {

using namespace routingtest;
using zvtest::AnyLogContains;

class SendWorkTest : public RouterTest {
protected:
    std::shared_ptr<AgentAsyncSendWork> Make(const AgentMessage_t& message, bool pollBased,
                                             bool failureResponse = true) {
        const MessageRoutingInfo_t route(pollBased ? &pair.sync : &pair.async, pollBased, kServerId,
                                         "amsh_Agent2AMSHandler");
        return std::make_shared<AgentAsyncSendWork>(state, message, route, failureResponse, true);
    }
    // The data objects a work queued for the server, in order.
    std::vector<ywAsyncRpcCommon::IDataExchange_ptr_t> Queued() {
        ywAsyncRpcCommon::SessionResults_t results;
        pair.asyncQP.RemoveAllSendSessions(kServerId, results, 0, 0, "");
        std::vector<ywAsyncRpcCommon::IDataExchange_ptr_t> data;
        for (const auto& result : results) data.push_back(result.GetEntry()->GetData());
        return data;
    }
};

TEST_F(SendWorkTest, TheTimeLimitIsTheMessagesTimeoutOrThePollersCacheTime) {
    struct LimitCase {
        const char* timeout;  // null: none
        bool pollBased;
        DWORD limit;
    };
    pair.syncQP.SetClientCacheTimeout(600.0);
    const LimitCase cases[] = {
        {"300", false, 300000},     {"300", true, 600000},  {nullptr, false, 300000},
        {"inf", false, 0xFFFFFFFF}, {"abc", false, 300000}, {"0.25", false, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout ? c.timeout : "none");
        auto message = Request("Report", "ZUR", kServerId);
        if (c.timeout) message.SetTimeout(c.timeout);
        auto work = Make(message, c.pollBased);
        work->OnStart();
        EXPECT_EQ(work->GetTotalTimeout(), c.limit);
        EXPECT_TRUE(AnyLogContains(", MessageID [" + message.GetMessageId() +
                                   "], total allowed time [" + std::to_string(c.limit) + "] ms"));
    }
    EXPECT_EQ(zvtest::LinesContaining("invalid Timeout [abc], using [300000] ms").size(), 1u);
    EXPECT_EQ(Make(Request("Report"), false)->ToString(), std::string("deviceID [") + kServerId +
                                                              "], MessageID [" +
                                                              Request("x").GetMessageId() + "]");
    EXPECT_TRUE(AnyLogContains(std::string("device ID [") + kServerId +
                               "], ignoreNotConnected [1], poll based [0], send failure response "
                               "[1], MessageID ["));
}

TEST_F(SendWorkTest, PropertiesGoFirstThenTheAttachmentsInMemoryUpToTheEstimate) {
    // The size estimate is four times the sum of key + value + 2 over the
    // properties: one property of 2489 value bytes is 10000 exactly.
    for (std::size_t valueSize : {2489u, 2490u}) {
        SCOPED_TRACE(valueSize);
        AgentMessage_t message;
        message.SetMessageId(std::string(valueSize, 'm'));
        message.GetFiles().push_back(std::make_shared<ywAsyncRpcCommon::CMemoryData>("a.txt"));
        message.GetFiles().push_back(std::make_shared<ywAsyncRpcCommon::CMemoryData>("b.bin"));
        auto work = Make(message, false);
        pair.pool.GetThreadpool().submitwork(work);
        ASSERT_TRUE(
            zvtest::WaitUntil([&] { return pair.asyncQP.GetSendQueueSize(kServerId) == 3; }));
        // The queue hands them back in no particular order; the first data
        // object of a task opens it on the peer, the last one closes it.
        std::map<std::string, ywAsyncRpcCommon::IDataExchange_ptr_t> queued;
        for (const auto& data : Queued()) queued[data->GetName()] = data;
        ASSERT_EQ(queued.size(), 3u);
        const auto opens = [&](const char* name) {
            return queued.at(name)->GetProperties().GetValue(ywAsyncRpcCommon::kTaskCreateProperty);
        };
        const auto closes = [&](const char* name) {
            return queued.at(name)->GetProperties().Has(ywAsyncRpcCommon::kAllSentProperty);
        };
        EXPECT_EQ(opens("TaskProperties"), "1");
        EXPECT_EQ(opens("a.txt"), "0");
        EXPECT_EQ(opens("b.bin"), "0");
        EXPECT_FALSE(closes("TaskProperties"));
        EXPECT_FALSE(closes("a.txt"));
        EXPECT_TRUE(closes("b.bin"));
        const auto properties = queued.at("TaskProperties");
        const bool inMemory =
            std::dynamic_pointer_cast<ywAsyncRpcCommon::CMemoryData>(properties) != nullptr;
        EXPECT_EQ(inMemory, valueSize == 2489u);
        EXPECT_EQ(std::dynamic_pointer_cast<ywAsyncRpcCommon::CFileData>(properties) != nullptr,
                  valueSize == 2490u);
    }
}

TEST_F(SendWorkTest, AFailedSendIsAnsweredOnceAndItsAnswerIsNeverAnsweredAgain) {
    pair.StartPump();
    PeerInbox::Get().answer = PeerAnswer::Fail;
    auto message = Request("Report", "ZUR", kServerId);
    auto work = Make(message, false);
    pair.pool.GetThreadpool().submitwork(work);
    // The wait ends after the failure response was routed.
    ASSERT_TRUE(CMessageRouter::WaitWorkCompletion(work, 10000, 0, nullptr));
    auto routes = state.Routes();
    ASSERT_EQ(routes.size(), 1u);
    auto& response = routes[0].message;
    EXPECT_TRUE(routes[0].sendFailureResponse);
    EXPECT_EQ(response.GetResponseTo(), message.GetMessageId());
    EXPECT_EQ(response.GetResponseStatus(), "DeliveryFailed");
    EXPECT_EQ(response.GetMessageData(),
              "{\"errorCode\":34,\"errorMessage\":\"MessageData: DeliveryFailed: peer refused the "
              "message\"}");
    EXPECT_TRUE(AnyLogContains(", send status [0]"));

    // The failure response fails in turn: only the warning line.
    zvtest::ClearLog();
    auto answer = Make(response, false);
    pair.pool.GetThreadpool().submitwork(answer);
    ASSERT_TRUE(CMessageRouter::WaitWorkCompletion(answer, 10000, 0, nullptr));
    EXPECT_EQ(state.Routes().size(), 1u);
    EXPECT_TRUE(AnyLogContains("failed to send invalid response message, discarding: "));
}

// The long values of a message travel in its properties' data object
// only: the work keeps the message without them (its header whatever its
// length), and a failed send of an invalid response still logs the whole.
TEST_F(SendWorkTest, ALargeMessageIsHeldOnlyInItsPropertiesData) {
    auto message = Request("Report", "ZUR", kServerId);
    const std::string data(100000, 'd');
    const std::string note(300, 'n');
    const std::string sender(400, 's');
    message.SetMessageData(data);
    message.Set("Note", note);
    message.SetSenderId(sender);
    message.SetResponseTo("an-earlier-request");
    message.SetResponseStatus("DeliveryFailed");
    auto work = Make(message, false);
    EXPECT_FALSE(work->GetMessage().Has("MessageData"));
    EXPECT_FALSE(work->GetMessage().Has("Note"));
    EXPECT_EQ(sender, work->GetMessage().GetSenderId());
    EXPECT_EQ(message.GetMessageId(), work->GetMessage().GetMessageId());
    pair.pool.GetThreadpool().submitwork(work);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return pair.asyncQP.GetSendQueueSize(kServerId) == 1; }));
    const auto queued = Queued();
    ASSERT_EQ(1u, queued.size());
    ywAsyncRpcCommon::CPropertyMap sent;
    ASSERT_TRUE(ywAsyncRpcCommon::DataToPropertyMap(queued[0], sent));
    EXPECT_EQ(data, sent.GetValue("MessageData"));
    EXPECT_EQ(note, sent.GetValue("Note"));
    EXPECT_EQ(sender, sent.GetValue("SenderId"));

    pair.StartPump();
    PeerInbox::Get().answer = PeerAnswer::Fail;
    zvtest::ClearLog();
    auto again = Make(message, false);
    pair.pool.GetThreadpool().submitwork(again);
    ASSERT_TRUE(CMessageRouter::WaitWorkCompletion(again, 10000, 0, nullptr));
    EXPECT_TRUE(state.Routes().empty());
    EXPECT_TRUE(AnyLogContains("failed to send invalid response message, discarding: "));
    EXPECT_TRUE(AnyLogContains("key=[MessageData], value=[100000 length : too long to print]"));
    EXPECT_TRUE(AnyLogContains("key=[Note], value=[300 length : too long to print]"));
}

TEST_F(SendWorkTest, ASendThatRunsOutOfTimeIsAnsweredWithoutAPeerText) {
    pair.StartPump();
    PeerInbox::Get().answer = PeerAnswer::Keep;
    auto message = Request("Report", "ZUR", kServerId);
    message.SetTimeout("0.2");
    auto work = Make(message, false);
    pair.pool.GetThreadpool().submitwork(work);
    ASSERT_TRUE(CMessageRouter::WaitWorkCompletion(work, 10000, 0, nullptr));
    const auto routes = state.Routes();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].message.GetMessageData(),
              "{\"errorCode\":34,\"errorMessage\":\"MessageData: DeliveryFailed\"}");

    // Without a failure response asked for, nothing.
    auto quiet = Make(message, false, false);
    pair.pool.GetThreadpool().submitwork(quiet);
    ASSERT_TRUE(CMessageRouter::WaitWorkCompletion(quiet, 10000, 0, nullptr));
    EXPECT_EQ(state.Routes().size(), 1u);
}

TEST_F(SendWorkTest, ADeliveredMessageReachesTheServerWithItsProperties) {
    RunForReal();
    pair.StartPump();
    auto message = Request("Report", "ZUR", kServerId);
    message.SetMessageData("payload");
    const auto work = router.SubmitWork(message, true, true);
    ASSERT_TRUE(CMessageRouter::WaitWorkCompletion(work, 10000, 0, nullptr));
    ASSERT_EQ(PeerInbox::Get().Count(), 1u);
    const auto delivered = PeerInbox::Get().All()[0];
    EXPECT_EQ(delivered.deviceId, kAgentId);
    EXPECT_EQ(delivered.message.GetMessageData(), "payload");
    EXPECT_EQ(delivered.message.GetMessageId(), message.GetMessageId());
    EXPECT_TRUE(AnyLogContains(", send status [1]"));
    EXPECT_TRUE(state.Routes().empty());
}

TEST_F(SendWorkTest, WaitsEndAtTheMinimumWaitOrTheInterrupt) {
    // A work that never runs.
    const auto idle = std::make_shared<ywCore::ThreadWorkFunc_t>("idle", nullptr);
    EXPECT_FALSE(CMessageRouter::WaitWork(nullptr, nullptr, 10, 0, nullptr));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(CMessageRouter::WaitWork(nullptr, idle, 10, 200, nullptr));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
    EXPECT_TRUE(
        AnyLogContains("work flag [1], timeout [10] ms, minimum wait [200] ms, "
                       "interrupt handle [0x0]"));
    EXPECT_TRUE(AnyLogContains("failed with wait code [258]"));

    ywCore::manualresetevent interrupt(true);
    EXPECT_FALSE(CMessageRouter::WaitWorkCompletion(idle, 600000, 0, interrupt.GetHandle()));
    EXPECT_TRUE(AnyLogContains("failed with wait code [1]"));

    idle->SetCompleted();
    EXPECT_TRUE(CMessageRouter::WaitWorkCompletion(idle, 0, 0, interrupt.GetHandle()));
    EXPECT_TRUE(AnyLogContains("completed with wait code [0]"));
}

}  // namespace
