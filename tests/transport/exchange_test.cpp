// The exchange protocol over scripted hub answers: what polls return, the
// call counter, frames the client drops, and the answers that wait for a
// poll.
#include "transport_support.h"

namespace transporttest {
namespace {

using zvtesthub::Action;

// What a poll returned and handed out.
struct Polled {
    std::uint64_t wait = 0;
    bool pending = false;
    RPC_STATUS status = 0;
    ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t data;

    std::string Manifest() const { return data ? data->GetInputManifest() : "(none)"; }
    std::string Data() const {
        ywAsyncRpcCommon::byte_vector_t bytes;
        if (data) data->GetData(bytes);
        return std::string(bytes.begin(), bytes.end());
    }
};

// A status no poll writes, to see that it stays.
constexpr RPC_STATUS kUntouched = 424242;

class ExchangeTest : public HubTest {
protected:
    void Begin(const std::string& manifest = "call", const std::string& data = "out") {
        client->begin_async_exchange("1234-abcd.YWA", manifest,
                                     std::vector<unsigned char>(data.begin(), data.end()), 5000,
                                     nullptr);
    }
    Polled Poll(long timeoutMs) {
        Polled polled;
        polled.status = kUntouched;
        const auto result = client->poll_async_exchange(polled.status, polled.data, timeoutMs,
                                                        wake.GetHandle(), shutdown.GetHandle());
        polled.wait = result.first;
        polled.pending = result.second;
        return polled;
    }
    bool WaitForReplies(std::size_t count) {
        return hub->WaitUntil(
            [count](const zvtesthub::HubRecord& r) { return r.replies.size() >= count; }, 5s);
    }
    // Waits until the client has taken in the hub's frames: the hub's
    // replies are sent, and a ping through the same connection comes back.
    bool Settle() {
        const std::string before = client->GetServerId();
        hub->SetServerId(before + "+");
        client->call_ping_impl(1000, nullptr);
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (client->GetServerId() == before) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    ywCore::manualresetevent wake;
    ywCore::manualresetevent shutdown;
};

TEST_F(ExchangeTest, ScriptedAnswers) {
    const struct {
        const char* name;
        std::vector<Action> script;  // one action per call
        int calls;
        bool settleFirst;  // the answers are in before the poll
        long pollMs;
        std::uint64_t wait;
        bool pending;
        RPC_STATUS status;
        const char* manifest;  // nullptr: no data handed out
        const char* data;
        const char* logged;
    } cases[] = {
        {"answer with data",
         {Action::Reply("m", "in-1")},
         1,
         false,
         5000,
         0,
         false,
         0,
         "m",
         "in-1",
         "returning completed event."},
        {"empty answer",
         {Action::Empty()},
         1,
         false,
         5000,
         0,
         false,
         10001,
         nullptr,
         nullptr,
         ", cancel was requested."},
        {"empty answer, two calls",
         {Action::Silence(), Action::Empty()},
         2,
         true,
         5000,
         258,
         true,
         kUntouched,
         nullptr,
         nullptr,
         ", processing empty manifest"},
        {"answer before the poll",
         {Action::Reply("m2", "in-2")},
         1,
         true,
         0,
         0,
         false,
         0,
         "m2",
         "in-2",
         "returning completed event."},
        {"no call",
         {},
         0,
         false,
         5000,
         0xFFFFFFFF,
         false,
         kUntouched,
         nullptr,
         nullptr,
         ", no call in progress, isDone [0]"},
    };
    StartHub();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connected();
        for (const Action& action : c.script) hub->Script(action);
        // The answers may be taken in before the poll begins.
        zvtest::ClearLog();
        for (int i = 0; i < c.calls; ++i) Begin();
        if (c.settleFirst) {
            ASSERT_TRUE(Settle());
        }
        const Polled polled = Poll(c.pollMs);
        EXPECT_EQ(polled.wait, c.wait);
        EXPECT_EQ(polled.pending, c.pending);
        EXPECT_EQ(polled.status, c.status);
        if (c.manifest != nullptr) {
            EXPECT_EQ(polled.Manifest(), c.manifest);
            EXPECT_EQ(polled.Data(), c.data);
        } else if (c.calls == 0) {
            EXPECT_EQ(polled.data, nullptr);
        } else {
            EXPECT_EQ(polled.Data(), "");
        }
        EXPECT_TRUE(zvtest::AnyLogContains(c.logged)) << c.logged;
        client->Unbind();
    }
}

TEST_F(ExchangeTest, CallFrameCarriesItsFieldsAlsoWhenEmpty) {
    StartHub();
    Connected();
    hub->SetDefaultAction(Action::Empty());
    Begin("manifest-text", "payload");
    Begin("", "");
    ASSERT_TRUE(hub->WaitForCalls(2, 5s));
    const auto record = hub->Snapshot();
    EXPECT_EQ(record.calls[0].deviceId, "1234-abcd.YWA");
    EXPECT_EQ(record.calls[0].manifest, "manifest-text");
    EXPECT_EQ(record.calls[0].data, "payload");
    // The frame after the ping: device ID, manifest and data all present.
    AgentWebSocketMessages::WebSocketMessage empty;
    ASSERT_TRUE(empty.ParseFromString(record.frames.back().payload));
    EXPECT_TRUE(empty.exchange().has_data());
    EXPECT_TRUE(empty.exchange().has_manifest());
    EXPECT_EQ(empty.exchange().data(), "");
}

TEST_F(ExchangeTest, PushAnswersTheNextCallAndTheOneAfterCountsUpTwice) {
    StartHub();
    Connected();
    ASSERT_TRUE(hub->Push(0, "pushed", "p"));
    ASSERT_TRUE(Settle());
    zvtest::ClearLog();
    hub->Script(Action::Silence());
    // The push answers the next call, which is not sent: a call in flight
    // besides would be answered one answer late from then on.
    Begin();
    EXPECT_TRUE(zvtest::LinesContaining(", Invoking Send #").empty());
    EXPECT_TRUE(zvtest::AnyLogContains(", an answer waits: the call is not sent"));
    const Polled pushed = Poll(0);
    EXPECT_EQ(pushed.wait, 0u);
    EXPECT_EQ(pushed.status, 0);
    EXPECT_EQ(pushed.Manifest(), "pushed");
    EXPECT_EQ(pushed.Data(), "p");
    // The push left the counter at -1; the call after it counts it up to 1.
    Begin();
    const auto sends = zvtest::LinesContaining(", Invoking Send #");
    ASSERT_EQ(sends.size(), 2u);
    const auto number = [](const std::string& text) {
        const auto at = text.find('#') + 1;
        return text.substr(at, text.find(' ', at) - at);
    };
    EXPECT_EQ(number(sends[0].text), number(sends[1].text));
    EXPECT_NE(sends[0].text.find("callCounter [0]"), std::string::npos);
    EXPECT_NE(sends[1].text.find("callCounter [1]"), std::string::npos);
    ASSERT_TRUE(
        hub->WaitUntil([](const zvtesthub::HubRecord& r) { return r.calls.size() == 1; }, 5s));
    // Silent hub: the sent call waits.
    const Polled waiting = Poll(50);
    EXPECT_EQ(waiting.wait, 258u);
    EXPECT_TRUE(waiting.pending);
}

TEST_F(ExchangeTest, PollTimeOutCancelsAndRebindsWhenOutOfStep) {
    const struct {
        int calls;
        bool rebinds;
    } cases[] = {{1, false}, {2, true}};
    StartHub();
    int connections = 0;
    for (const auto& c : cases) {
        Connected();
        ++connections;
        hub->SetDefaultAction(Action::Silence());
        for (int i = 0; i < c.calls; ++i) Begin();
        ASSERT_TRUE(hub->WaitForCalls(static_cast<std::size_t>(connections == 1 ? 1 : 3), 5s));
        zvtest::ClearLog();
        const Polled timedOut = Poll(50);
        EXPECT_EQ(timedOut.wait, 258u) << c.calls;
        EXPECT_TRUE(timedOut.pending) << c.calls;
        EXPECT_TRUE(zvtest::AnyLogContains(", cancel was requested.")) << c.calls;
        EXPECT_EQ(zvtest::AnyLogContains(", rebind with server ["), c.rebinds) << c.calls;
        EXPECT_EQ(client->IsBound(), !c.rebinds) << c.calls;
        if (!c.rebinds) {
            // The cancelled call ends without data at the next poll.
            const Polled ended = Poll(5000);
            EXPECT_EQ(ended.wait, 0u);
            EXPECT_FALSE(ended.pending);
            EXPECT_EQ(ended.status, 10001);
        }
        client->Unbind();
    }
}

// A call that has gone too long without a new exchange gives the
// connection up when the caller's wake event ends its poll; before that
// time the wake-up leaves the call pending.
TEST_F(ExchangeTest, WakeUpAfterTheStateUpdateTimeOutRebinds) {
    StartHub();
    std::size_t calls = 0;
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale);
        Connected();
        hub->Script(Action::Silence());
        client->SetStateUpdateTimeout(stale ? 0 : 60000);
        Begin();
        ASSERT_TRUE(hub->WaitForCalls(++calls, 5s));
        // Past the time-out of 0 ms by at least one whole millisecond.
        std::this_thread::sleep_for(5ms);
        zvtest::ClearLog();
        wake.set();
        const Polled polled = Poll(5000);
        wake.reset();
        EXPECT_EQ(polled.wait, 258u);
        EXPECT_EQ(polled.pending, !stale);
        EXPECT_EQ(polled.status, kUntouched);
        EXPECT_EQ(zvtest::AnyLogContains(" last state update timeout expired"), stale);
        EXPECT_EQ(client->IsBound(), !stale);
        client->Unbind();
    }
}

TEST_F(ExchangeTest, CancelAfterTheAnswerChangesNothing) {
    StartHub();
    Connected();
    hub->Script(Action::Reply("m", "d"));
    Begin();
    ASSERT_TRUE(Settle());
    zvtest::ClearLog();
    EXPECT_TRUE(client->RequestCancel());
    EXPECT_TRUE(zvtest::AnyLogContains(", already resumed, request is ignored."));
    const Polled polled = Poll(0);
    EXPECT_EQ(polled.status, 0);
    EXPECT_EQ(polled.Manifest(), "m");
}

TEST_F(ExchangeTest, FramesTheClientDrops) {
    AgentWebSocketMessages::WebSocketMessage both;
    both.mutable_register_client()->set_serverid("OTHER");
    both.mutable_exchange()->set_device_id("hub");
    both.mutable_exchange()->set_manifest("both");
    both.mutable_exchange()->set_data("b");
    AgentWebSocketMessages::WebSocketMessage raw;
    raw.set_rawmessagedata("raw");
    // An Exchange without its data field.
    const std::string noData = std::string(
        "\x12\x08\x0A\x01h\x12\x03"
        "abc",
        10);
    const struct {
        const char* name;
        std::string frame;
        bool text;
        const char* logged;
        const char* manifest;  // handed out by the next poll, or nullptr
    } cases[] = {
        {"register and exchange", both.SerializeAsString(), false, "returning completed event.",
         "both"},
        {"only RawMessageData", raw.SerializeAsString(), false,
         " Failed to process parsed binary message [5] bytes", nullptr},
        {"exchange without data", noData, false, "Failed to parse binary message [10] bytes",
         nullptr},
        {"nothing", "", false, " Failed to process parsed binary message [0] bytes", nullptr},
        {"text frame", "hello hub", true, "Received text message [hello hub]", nullptr},
    };
    StartHub();
    Connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        ASSERT_TRUE(c.text ? hub->SendText(0, c.frame) : hub->SendRaw(0, c.frame));
        ASSERT_TRUE(Settle());
        if (c.manifest != nullptr) {
            const Polled polled = Poll(0);
            EXPECT_EQ(polled.Manifest(), c.manifest);
            EXPECT_TRUE(zvtest::AnyLogContains(c.logged));
            // The register part was not looked at.
            EXPECT_NE(client->GetServerId(), "OTHER");
        } else {
            EXPECT_TRUE(zvtest::AnyLogContains(c.logged));
            EXPECT_EQ(Poll(0).wait, 0xFFFFFFFFu);
        }
        EXPECT_TRUE(client->IsBound());
    }
}

// Answers that arrive while no poll waits are kept in order and handed out
// once each.
TEST_F(ExchangeTest, LateAnswerAfterCancelReachesTheNextPoll) {
    StartHub();
    Connected();
    hub->Script(Action::Late(300ms, "late", "l"));
    hub->Script(Action::Silence());
    Begin("first");
    ASSERT_TRUE(client->RequestCancel());
    const Polled cancelled = Poll(5000);
    EXPECT_EQ(cancelled.status, 10001);
    ASSERT_TRUE(WaitForReplies(1));
    ASSERT_TRUE(Settle());
    Begin("second");
    const Polled next = Poll(0);
    EXPECT_EQ(next.wait, 0u);
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.Manifest(), "late");
    EXPECT_EQ(next.Data(), "l");
}

// A call given up locally is still answered by the hub, after the call that
// followed it was sent. That answer, with data, does not end the current
// call, whose own answer is still to come: a loop that took it as the
// current call's answer would send a call while the hub still owes one, and
// every call from then on would be built before the answer before it.
TEST_F(ExchangeTest, AnswerToAGivenUpCallWaitsForTheCurrentCallsAnswer) {
    const struct {
        const char* current;  // the current call's answer: data, or empty
        bool closed;          // or none: the hub closes the connection
        const char* name;
    } rows[] = {{"current", false, "data"}, {"", false, "empty"}, {"", true, "closed"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StartHub();
        Connected();
        // The hub answers by pushes once both calls are in, so that the
        // order does not depend on timing.
        hub->Script(Action::Silence());
        hub->Script(Action::Silence());
        Begin("given up");
        ASSERT_TRUE(client->RequestCancel());
        EXPECT_EQ(Poll(5000).status, 10001);
        Begin("current");
        ASSERT_TRUE(hub->WaitForCalls(2, 5s));
        ASSERT_TRUE(hub->Push(0, "old", "o"));
        ASSERT_TRUE(Settle());
        // The old answer is in; woken, the poll finds the call still open.
        wake.set();
        const Polled open = Poll(5000);
        wake.reset();
        EXPECT_EQ(open.wait, 258u);
        EXPECT_TRUE(open.pending);
        if (row.closed) {
            // The kept answer still goes out, then the closed connection.
            ASSERT_TRUE(hub->Close(0, 1000, "bye"));
            ASSERT_TRUE(zvtest::WaitUntil([&] { return !client->IsBound(); }, 5s));
            const Polled kept = Poll(5000);
            EXPECT_EQ(kept.status, 0);
            EXPECT_EQ(kept.Manifest(), "old");
            EXPECT_EQ(kept.Data(), "o");
            EXPECT_EQ(Poll(5000).status, 107);
            hub->Stop();
            continue;
        }
        ASSERT_TRUE(hub->Push(0, row.current, "c"));
        ASSERT_TRUE(Settle());
        const Polled first = Poll(0);
        EXPECT_EQ(first.wait, 0u);
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.Manifest(), "old");
        EXPECT_EQ(first.Data(), "o");
        if (*row.current != '\0') {
            // The current call's answer waits too: the next call takes it
            // without being sent.
            Begin("answered already");
            const Polled second = Poll(0);
            EXPECT_EQ(second.status, 0);
            EXPECT_EQ(second.Manifest(), "current");
        }
        // In step again: the next call is sent and counts to 1.
        hub->Script(Action::Silence());
        zvtest::ClearLog();
        Begin("next");
        EXPECT_TRUE(zvtest::AnyLogContains("callCounter [1], data size ["));
        ASSERT_TRUE(
            hub->WaitUntil([](const zvtesthub::HubRecord& r) { return r.calls.size() == 3; }, 5s));
        EXPECT_EQ(hub->Snapshot().calls.back().manifest, "next");
        client->Unbind();
        hub->Stop();
    }
}

TEST_F(ExchangeTest, TwoAnswersBeforeAPollComeOutInOrder) {
    StartHub();
    Connected();
    // The answers go out once both calls are in: a call whose answer
    // already waits is not sent, so an answer to the first call that came
    // before the second begin would leave one call only.
    hub->Script(Action::Silence());
    hub->Script(Action::Silence());
    Begin();
    Begin();
    ASSERT_TRUE(hub->WaitForCalls(2, 5s));
    ASSERT_TRUE(hub->Push(0, "one", "1"));
    ASSERT_TRUE(hub->Push(0, "two", "2"));
    ASSERT_TRUE(Settle());
    const Polled first = Poll(0);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.Manifest(), "one");
    hub->Script(Action::Silence());
    Begin();
    const Polled second = Poll(0);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.Manifest(), "two");
    EXPECT_EQ(second.Data(), "2");
    // Each was handed out once: the next call waits.
    Begin();
    const Polled third = Poll(50);
    EXPECT_EQ(third.wait, 258u);
    EXPECT_TRUE(third.pending);
}

TEST_F(ExchangeTest, DisconnectDuringTheCallIsNotSuccess) {
    StartHub();
    // A poll waiting when the hub closes; and an answer that arrived just
    // before the close, which goes out first.
    std::size_t calls = 0;
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered);
        Connected();
        hub->Script(answered ? Action::Reply("kept", "k") : Action::Silence());
        Begin();
        ASSERT_TRUE(hub->WaitForCalls(++calls, 5s));
        if (answered) {
            ASSERT_TRUE(Settle());
        }
        ASSERT_TRUE(hub->Close(0, 1000, "bye"));
        if (answered) {
            ASSERT_TRUE(zvtest::WaitUntil([&] { return !client->IsBound(); }, 5s));
            const Polled kept = Poll(5000);
            EXPECT_EQ(kept.status, 0);
            EXPECT_EQ(kept.Manifest(), "kept");
        }
        zvtest::ClearLog();
        const Polled lost = Poll(5000);
        EXPECT_EQ(lost.wait, 0u);
        EXPECT_FALSE(lost.pending);
        EXPECT_EQ(lost.status, 107);
        ASSERT_NE(lost.data, nullptr);
        EXPECT_EQ(lost.Manifest(), "");
        EXPECT_EQ(lost.Data(), "");
        const auto warnings =
            zvtest::LinesContaining(" - Hub [MessagingHub], connection closed during the call");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, ywCore::logger::warning);
        EXPECT_EQ(Poll(0).wait, 0xFFFFFFFFu);
        client->Unbind();
    }
}

// A caller without a wake event (or without a shutdown event) still waits
// for the answer, the time-out or the shutdown: the missing handle is left
// out of the wait instead of failing it, which would return at once on
// every poll and make a caller that polls until done spin.
TEST_F(ExchangeTest, PollWithoutWakeEventWaits) {
    const struct {
        const char* name;
        Action action;
        bool withShutdown;
        bool shutdownSet;
        std::uint64_t wait;
        bool pending;
        RPC_STATUS status;
        const char* logged;
    } cases[] = {
        {"answer", Action::Late(100ms, "m", "d"), true, false, 0, false, 0,
         "returning completed event."},
        {"answer, no shutdown event", Action::Late(100ms, "m", "d"), false, false, 0, false, 0,
         "returning completed event."},
        {"time-out", Action::Silence(), true, false, 258, true, kUntouched,
         ", cancel was requested."},
        {"shutdown", Action::Silence(), true, true, 3, false, 3, "shutdown event was signaled."},
    };
    StartHub();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connected();
        hub->Script(c.action);
        if (c.shutdownSet) shutdown.set();
        zvtest::ClearLog();
        Begin();
        Polled polled;
        polled.status = kUntouched;
        const auto result = client->poll_async_exchange(
            polled.status, polled.data, 300, nullptr,
            c.withShutdown ? shutdown.GetHandle() : ywCore::event_handle_t());
        polled.wait = result.first;
        polled.pending = result.second;
        EXPECT_EQ(polled.wait, c.wait);
        EXPECT_EQ(polled.pending, c.pending);
        EXPECT_EQ(polled.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(polled.Manifest(), "m");
        }
        EXPECT_TRUE(zvtest::AnyLogContains(c.logged)) << c.logged;
        // Ending at the caller's stop is the usual end of a call.
        for (const auto& line : zvtest::LinesContaining(c.logged)) {
            EXPECT_EQ(0u, line.level & ywCore::logger::error) << line.text;
        }
        shutdown.reset();
        client->Unbind();
    }
}

// A frame above the library's message size limit is refused before it is
// read into memory: the client closes with 1009 and the waiting call ends
// as a lost connection.
TEST_F(ExchangeTest, OversizedFrameClosesTheConnection) {
    StartHub();
    Connected();
    hub->Script(Action::Silence());
    Begin();
    ASSERT_TRUE(hub->WaitForCalls(1, 5s));
    zvtest::ClearLog();
    ASSERT_TRUE(hub->SendRaw(0, std::string(33 * 1000 * 1000, 'x')));
    // The client's own record of the close: the hub may not read the close
    // frame before the client resets the connection with the frame unread.
    // Pushing 33 MB through a loaded machine under a sanitizer takes well
    // over ten seconds; the deadline only bounds a hang.
    ASSERT_TRUE(zvtest::WaitUntil([] { return zvtest::AnyLogContains(" socket state ["); }, 60s));
    EXPECT_TRUE(zvtest::AnyLogContains("], socket local close code [1009]"));
    const Polled lost = Poll(5000);
    EXPECT_EQ(lost.wait, 0u);
    EXPECT_FALSE(lost.pending);
    EXPECT_EQ(lost.status, 107);
}

TEST_F(ExchangeTest, TooManyUnhandledRepliesRebind) {
    StartHub();
    Connected();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(hub->Push(0, "push", std::to_string(i)));
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(client->IsBound());
    EXPECT_FALSE(zvtest::AnyLogContains("too many unhandled replies"));
    ASSERT_TRUE(hub->Push(0, "push", "9"));
    ASSERT_TRUE(hub->WaitForCloses(1, 5s));
    EXPECT_EQ(hub->Snapshot().closes[0].code, 1001);
    EXPECT_TRUE(
        zvtest::AnyLogContains(" - Hub [MessagingHub], too many unhandled replies [8], rebinding"));
    // The client's side of the close is done.
    ASSERT_TRUE(zvtest::WaitUntil([] { return zvtest::AnyLogContains(" socket state ["); }, 5s));
    // The eight kept answers still go out, in order, then the closed
    // connection.
    for (int i = 0; i < 8; ++i) {
        const Polled polled = Poll(0);
        EXPECT_EQ(polled.status, 0);
        EXPECT_EQ(polled.Data(), std::to_string(i));
    }
    EXPECT_EQ(Poll(0).status, 107);
}

}  // namespace
}  // namespace transporttest
