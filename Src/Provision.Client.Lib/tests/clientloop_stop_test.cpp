// Stopping the client loop: during a pending poll, during a reconnect
// pause, and before it runs at all.
#include <gtest/gtest.h>

#include <chrono>

#include "clientloop_fixture.h"

namespace {

using namespace looptest;

using LoopStopTest = LoopTest;

TEST_F(LoopStopTest, StopDuringAPendingPollCancelsItAndDisposesTheClientAtOnce) {
    Run();
    ASSERT_TRUE(zvtest::WaitUntil([&] { return journal.Count("poll") >= 1; }));
    journal.Clear();
    loop->RequestStop(true);
    // Handed over before RequestStop returns, while the loop still holds it.
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"cancel", "dispose"}));
    ASSERT_TRUE(WaitFinished(std::chrono::milliseconds(2000)));
    EXPECT_TRUE(
        zvtest::AnyLogContains("finished: client id [(client-1) -> (server-1) srv.example:17778]"));
    EXPECT_TRUE(
        zvtest::AnyLogContains("Stop was requested: (client-1) -> (server-1) "
                               "srv.example:17778, dispose client flag [1]"));
    EXPECT_NE(loop->GetClient(), nullptr);
    EXPECT_EQ(journal.Count("unbind"), 0u);
}

TEST_F(LoopStopTest, StopDuringAReconnectPauseEndsIt) {
    loop->reconnectMs = 10000;
    loop->configure = [](ScriptedClient& c) { c.failPing = true; };
    Run();
    ASSERT_TRUE(zvtest::WaitUntil([&] { return journal.Count("pause") == 1; }));
    loop->RequestStop(false);
    EXPECT_TRUE(WaitFinished(std::chrono::milliseconds(2000)));
    EXPECT_EQ(journal.Count("manufacture"), 1u);
}

// The stop lands while the loop is making a client: RequestStop finds no
// client to cancel or hand over, so the loop itself must neither start
// exchanging on the new one nor keep it undisposed.
TEST_F(LoopStopTest, StopWhileAClientIsBeingMadeEndsTheLoopAndDisposesThatClientOnce) {
    for (const bool dispose : {true, false}) {
        SCOPED_TRACE(dispose ? "dispose" : "keep");
        journal.Clear();
        loop = std::make_shared<TestLoop>(client, server, journal);
        TestLoop* const raw = loop.get();
        loop->configure = [raw, dispose](ScriptedClient&) { raw->RequestStop(dispose); };
        Run();
        ASSERT_TRUE(WaitFinished(std::chrono::milliseconds(2000)));
        EXPECT_EQ(journal.Count("manufacture"), 1u);
        EXPECT_EQ(journal.Count("ping"), 0u);
        EXPECT_EQ(journal.Count("begin"), 0u);
        EXPECT_EQ(journal.Count("dispose"), dispose ? 1u : 0u);
        EXPECT_NE(loop->GetClient(), nullptr);
    }
}

// The stop lands while the new client is pinged: its cancel finds no
// exchange to end, so the loop must not begin one.
TEST_F(LoopStopTest, StopDuringThePingEndsTheLoopBeforeAnExchange) {
    TestLoop* const raw = loop.get();
    loop->configure = [raw](ScriptedClient& c) {
        c.duringPing = [raw] { raw->RequestStop(true); };
    };
    Run();
    ASSERT_TRUE(WaitFinished(std::chrono::milliseconds(2000)));
    EXPECT_EQ(journal.Count("begin"), 0u);
    EXPECT_EQ(journal.Count("dispose"), 1u);
}

TEST_F(LoopStopTest, StopBeforeTheLoopRunsIsKept) {
    loop->RequestStop(true);
    Run();
    ASSERT_TRUE(WaitFinished(std::chrono::milliseconds(2000)));
    EXPECT_EQ(journal.Count("manufacture"), 0u);
    EXPECT_EQ(loop->GetClient(), nullptr);
    EXPECT_TRUE(zvtest::AnyLogContains("finished: client id [(client-1) -> () :]"));
}

}  // namespace
