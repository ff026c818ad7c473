// Stopping a server processor with a short time-out: it never ends the
// process, and a scheduler that did not stop in time is reported as such.
// Each case runs in a child process, so that an abort fails only the case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "core/threading/IThreadpool.h"
#include "processor_test_support.h"
#include "wait_until.h"

namespace {

using namespace rpctest;

class ServerStopTest : public RpcTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        RpcTest::SetUp();
    }
};

TEST_F(ServerStopTest, StopWithoutTimeToSpareNeverEndsTheProcess) {
    EXPECT_EXIT(
        {
            int failures = 0;
            for (int round = 0; round < 20; ++round) {
                ServerQueueProcessorImpl server("SyncQP", 2, 32, 2147483647);
                server.Start();
                if (server.Stop(0) != 0) ++failures;
            }
            std::exit(failures == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ServerStopTest, ASchedulerThatDoesNotStopInTimeGives258) {
    EXPECT_EXIT(
        {
            DWORD result = 0;
            {
                ServerQueueProcessorImpl server("BlockedQP", 1, 1, 1);
                server.Start();
                ywCore::ICommandScheduler& scheduler = server.GetCommandScheduler();
                ywCore::manualresetevent running;
                ywCore::manualresetevent release;
                // The one pool thread busy, its queue of one full: the
                // scheduler's thread blocks handing over a due command.
                scheduler.GetThreadpool().submitwork(std::make_shared<ywCore::ThreadWorkFunc_t>(
                    "hold", [&](ywCore::event_handle_t) {
                        running.set();
                        ywCore::WaitForSingleEvent(release.GetHandle(), 30000);
                    }));
                if (ywCore::WaitForSingleEvent(running.GetHandle(), 10000) != 0) std::exit(4);
                scheduler.GetThreadpool().submitwork(std::make_shared<ywCore::ThreadWorkFunc_t>(
                    "queued", [](ywCore::event_handle_t) {}));
                scheduler.AddAfter(
                    std::make_shared<ywCore::ThreadWorkFunc_t>("due", [](ywCore::event_handle_t) {}),
                    0.0);
                if (!zvtest::WaitUntil([&] { return scheduler.GetCount() == 0; })) std::exit(5);
                result = server.Stop(0);
                release.set();
            }
            std::exit(result == WAIT_TIMEOUT ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
