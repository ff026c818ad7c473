// Stopping a server processor with a short time-out: it never ends the
// process, and a scheduler whose pool did not stop in time is reported as
// such.
// Each case runs in a child process, so that an abort fails only the case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "processor_test_support.h"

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

// Holds the pool thread that reports a received session until released.
class SlowSink : public RecordingSink {
public:
    void OnReceiveComplete(QueueProcessor&, const utf_string&, const SessionResult_t&) override {
        entered.set();
        ywCore::WaitForSingleEvent(release.GetHandle(), 30000);
    }
    ywCore::manualresetevent entered;
    ywCore::manualresetevent release;
};

TEST_F(ServerStopTest, AWorkThatOutlastsTheTimeOutGives258) {
    EXPECT_EXIT(
        {
            DWORD result = 0;
            {
                ServerQueueProcessorImpl server("SlowQP", 1, 1, 10);
                auto sink = std::make_shared<SlowSink>();
                server.AddEvent(sink);
                server.Start();
                // A call whose one-byte session ends at once: the work that
                // processes it stays in the sink.
                QueueManifest_t chunk;
                chunk.ver = manifest::kVersion;
                chunk.session[manifest::kInSession] = "s";
                chunk.session[manifest::kInMemory] = "1";
                chunk.session[manifest::kInPosition] = "0";
                chunk.session[manifest::kInEnd] = "1";
                ServerExchange exchange(kClientId, chunk.ToXml(), byte_vector_t{'x'});
                server.Add(kClientId, std::make_shared<TestCall>(exchange.data));
                if (ywCore::WaitForSingleEvent(sink->entered.GetHandle(), 10000) != 0) {
                    std::exit(4);
                }
                result = server.Stop(0);
                sink->release.set();
            }
            std::exit(result == WAIT_TIMEOUT ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
