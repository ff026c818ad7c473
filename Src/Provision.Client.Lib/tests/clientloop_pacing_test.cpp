// The client loop's pace when nothing can be made and when the reconnect
// time-out is 0: it never spins.
#include <gtest/gtest.h>

#include <chrono>

#include "clientloop_fixture.h"

namespace {

using namespace looptest;

using LoopPacingTest = LoopTest;

TEST_F(LoopPacingTest, ManufactureWithoutClientIsTriedAboutOnceASecond) {
    loop->makeClients = false;
    const auto start = std::chrono::steady_clock::now();
    Run();
    ASSERT_TRUE(zvtest::WaitUntil([&] { return journal.Count("manufacture") >= 3; },
                                  std::chrono::milliseconds(10000)));
    // Three attempts take two full rounds: at most 4 attempts in 3 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_TRUE(
        zvtest::AnyLogContains("client id [(client-1) -> () :] - no client was manufactured"));
    // The stop ends the wait between attempts.
    loop->RequestStop(false);
    EXPECT_TRUE(WaitFinished(std::chrono::milliseconds(2000)));
}

TEST_F(LoopPacingTest, ReconnectTimeoutOfZeroPausesASecond) {
    loop->reconnectMs = 0;
    loop->configure = [](ScriptedClient& c) { c.failPing = true; };
    const auto start = std::chrono::steady_clock::now();
    Run();
    ASSERT_TRUE(zvtest::WaitUntil([&] { return journal.Count("manufacture") >= 3; },
                                  std::chrono::milliseconds(10000)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

}  // namespace
