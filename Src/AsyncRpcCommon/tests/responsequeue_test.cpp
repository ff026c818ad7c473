// Waiting for a response by message id.
#include <gtest/gtest.h>

#include <thread>

#include "AsyncRpcCommon/message/MessageResponseQueue.h"
#include "log_capture.h"
#include "rpc_test_support.h"

namespace {

using namespace ywAsyncRpcCommon;
using rpctest::Failure;

class ResponseQueue : public zvtest::FreshLogCaptureTest {};

AgentMessage_t Response(const std::string& to, const std::string& data) {
    AgentMessage_t message;
    message.SetMessageId("r-" + data);
    message.SetResponseTo(to);
    message.SetMessageData(data);
    return message;
}

TEST_F(ResponseQueue, DuplicateIdsInAnyCaseAreRefused) {
    MessageResponseQueue queue;
    queue.Add(std::make_shared<WaitableEvent>("Msg-1", 1, nullptr));
    const auto second = std::make_shared<WaitableEvent>("MSG-1", 1, nullptr);
    const w32_exception e = Failure([&] { queue.Add(second); });
    EXPECT_EQ(e.GetErrorCode(), 76u);
    EXPECT_STREQ(e.what(), "key [MSG-1] already exists.");
    const auto warnings = zvtest::LinesContaining("already exists.");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, ywCore::logger::warning);
    EXPECT_NE(queue.Get("msg-1", false), second);
}

TEST_F(ResponseQueue, PostsReachTheRegisteredWaiter) {
    auto queue = std::make_shared<MessageResponseQueue>();
    EXPECT_EQ(queue->PostResponse("nobody", Response("nobody", "x")).found, false);
    EXPECT_EQ(queue->PostResponse("nobody").process, 0u);

    std::string seenByCallback;
    const auto event = std::make_shared<WaitableEvent>(
        "req-1", 1, [&](IWaitableEvent& e) { seenByCallback = e.GetResponse().GetMessageData(); });
    WaitableEventCleaner_t cleaner(queue, event, true);
    EXPECT_FALSE(event->IsSet());
    EXPECT_TRUE(event->GetResponse().empty());

    AgentMessage_t received;
    std::thread waiter([&] {
        const DWORD rc = ywCore::WaitForSingleEvent(event->GetEvent().GetHandle(), INFINITE);
        EXPECT_EQ(rc, 0u);
        received = event->GetResponse();
    });
    const auto post = queue->PostResponse("REQ-1", Response("req-1", "first"));
    waiter.join();
    EXPECT_TRUE(post.found);
    EXPECT_EQ(post.process, 1u);
    EXPECT_EQ(received.GetMessageData(), "first");
    EXPECT_EQ(seenByCallback, "first");
    EXPECT_TRUE(event->IsSet());

    // A second post replaces the response; the entry stays registered.
    const auto again = queue->PostResponse("req-1", Response("req-1", "second"));
    EXPECT_TRUE(again.found);
    EXPECT_EQ(event->GetResponse().GetMessageData(), "second");
    EXPECT_EQ(queue->Get("req-1", false), event);
    EXPECT_TRUE(
        zvtest::AnyLogContains("key [req-1], found flag [1], process flag [1], response: "));
}

TEST_F(ResponseQueue, CleanersUnregisterTheirEvents) {
    auto queue = std::make_shared<MessageResponseQueue>();
    {
        WaitableEventCleaner_t cleaner(queue, std::make_shared<WaitableEvent>("a", 1, nullptr),
                                       true);
        EXPECT_NE(queue->Get("a", false), nullptr);
    }
    EXPECT_EQ(queue->Get("a", false), nullptr);
    EXPECT_FALSE(queue->PostResponse("a").found);

    // Made with add false: registers nothing, still removes the id.
    const auto event = std::make_shared<WaitableEvent>("b", 1, nullptr);
    queue->Add(event);
    {
        WaitableEventCleaner_t cleaner(queue, event, false);
        EXPECT_EQ(queue->Get("b", false), event);
    }
    EXPECT_EQ(queue->Get("b", false), nullptr);

    // A cleaner that outlives its queue does nothing.
    auto shortLived = std::make_shared<MessageResponseQueue>();
    auto cleaner = std::make_unique<WaitableEventCleaner_t>(
        shortLived, std::make_shared<WaitableEvent>("c", 1, nullptr), true);
    shortLived.reset();
    cleaner.reset();

    // A duplicate key throws from the constructor.
    queue->Add(std::make_shared<WaitableEvent>("d", 1, nullptr));
    EXPECT_THROW(
        WaitableEventCleaner_t(queue, std::make_shared<WaitableEvent>("D", 1, nullptr), true),
        w32_exception);
}

TEST_F(ResponseQueue, SetWithoutResponseKeepsTheDisposition) {
    MessageResponseQueue queue;
    int calls = 0;
    const auto event = std::make_shared<WaitableEvent>("k", 7, [&](IWaitableEvent&) { ++calls; });
    queue.Add(event);
    const auto post = queue.PostResponse("K");
    EXPECT_TRUE(post.found);
    EXPECT_EQ(post.process, 7u);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(event->IsSet());
    EXPECT_TRUE(event->GetResponse().empty());
    EXPECT_EQ(queue.Remove("k"), event);
    EXPECT_EQ(queue.Remove("k"), nullptr);
}

}  // namespace
