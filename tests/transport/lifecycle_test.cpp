// The client's life: Stop twice, Stop of a connection that never opened, an
// owner that lets go while connected, and the library's log channels.
#include "core/logging/logger.h"
#include "transport_support.h"

namespace transporttest {
namespace {

class LifecycleTest : public HubTest {};

TEST_F(LifecycleTest, StopTwice) {
    StartHub();
    Connected();
    client->Stop(1000);
    zvtest::ClearLog();
    client->Stop(1000);
    const auto lines =
        zvtest::LinesContaining(" - Hub [MessagingHub], already stopped or was not started");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::verbose);
    EXPECT_FALSE(zvtest::AnyLogContains(", closing connection..."));
}

TEST_F(LifecycleTest, StopOfAConnectionThatNeverOpenedDoesNotWait) {
    StartHub();
    MakeClient();
    // A stop event already signalled: the connection is still on its way.
    ywCore::manualresetevent stop(true);
    EXPECT_ANY_THROW(client->Start(10000, stop.GetHandle()));
    zvtest::ClearLog();
    client->Stop(1000);
    EXPECT_TRUE(zvtest::AnyLogContains(", waiting for disconnection [0] ms. "));
    EXPECT_TRUE(zvtest::AnyLogContains(", thread stopped, destroying it."));
}

TEST_F(LifecycleTest, OwnerLetsGoWhileConnected) {
    StartHub();
    Connected();
    auto recorder = std::make_shared<StatusRecorder>();
    client->AddStatusObserver(recorder);
    // Only the I/O thread keeps the client now; when the hub closes, the
    // client dies there, without a join of its own thread.
    client.reset();
    ASSERT_TRUE(hub->Close(0, 1000, "bye"));
    ASSERT_EQ(ywCore::WaitForSingleEvent(recorder->destroyed.GetHandle(), 10000), 0u);
    const auto events = recorder->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), StatusRecorder::StatusEvent::Disconnected);
    EXPECT_EQ(events.back(), StatusRecorder::StatusEvent::Destroyed);
    EXPECT_TRUE(zvtest::AnyLogContains(", wss thread finished."));
}

TEST_F(LifecycleTest, LibraryChannelsFollowTheLogSettings) {
    const struct {
        bool enabled;
        std::uint64_t mask;
        std::uint32_t access;
        std::uint32_t error;
    } cases[] = {
        {true, 0x1F, 0x300F, 0x3E},
        {true, 0x1E, 0x3003, 0x3C},
        {false, 0x1F, 0, 0},
    };
    for (const auto& c : cases) {
        ywCore::logger::destroy();
        if (c.enabled) zvtest::StartLogCapture(c.mask);
        EXPECT_EQ(ProvisionClientLib::aLogLevel(), c.access) << c.mask;
        EXPECT_EQ(ProvisionClientLib::eLogLevel(), c.error) << c.mask;
    }
    zvtest::StartLogCapture(0x1F);
    EXPECT_EQ(ProvisionClientLib::aLogLevel(), 0x300Fu);
    EXPECT_TRUE(zvtest::AnyLogContains("log level [31], websocketpp alog level [0x300f]"));
}

}  // namespace
}  // namespace transporttest
