// Given-up exchange clients: unbound at once, kept until their keep time,
// released by the self-rescheduling cleanup work.
#include "Provision.Client.Lib/websocket/DeferredErrorClients.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "core/process/ProcessServices.h"
#include "core/threading/CommandScheduler.h"
#include "counting_client.h"
#include "log_capture.h"
#include "wait_until.h"

namespace {

using ProvisionClientLib::ClientsCleanupThreadFunc_t;
using ProvisionClientLib::DeferredErrorClients;
using provtest::CountingClient;

double Now() {
    return ywCore::ProcessServices::instance()->GetProcessStopwatch().GetElapsedSeconds();
}

class DeferredErrorClientsTest : public zvtest::FreshLogCaptureTest {};

TEST_F(DeferredErrorClientsTest, ResubmittingReplacesTheExpiryAndUnbindsAgain) {
    DeferredErrorClients clients(30000);
    auto client = std::make_shared<CountingClient>();
    const std::weak_ptr<CountingClient> watch = client;

    clients.Submit(client, 0);
    clients.Submit(client, 100);  // later expiry
    EXPECT_EQ(1u, clients.Count());
    EXPECT_EQ(2, client->unbinds);
    EXPECT_EQ(0u, clients.DisposeExpired(Now() + 1));

    clients.Submit(client, 0);  // earlier expiry
    EXPECT_EQ(3, client->unbinds);
    EXPECT_TRUE(zvtest::AnyLogContains("updated client @"));
    client.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(1u, clients.DisposeExpired(Now()));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(0u, clients.Count());
}

TEST_F(DeferredErrorClientsTest, UnexpiredStayEmptyIsIgnoredAndAFailedUnbindStillKeeps) {
    DeferredErrorClients clients(30000);
    clients.Submit(nullptr, 0);
    EXPECT_TRUE(zvtest::AnyLogContains("ignoring empty client, in queue [0]"));
    EXPECT_EQ(0u, clients.Count());

    auto refusing = std::make_shared<CountingClient>(true);
    clients.Submit(refusing, 50);
    clients.Submit(std::make_shared<CountingClient>(), 60);
    EXPECT_EQ(1, refusing->unbinds);
    EXPECT_TRUE(zvtest::AnyLogContains("unbind refused"));
    EXPECT_EQ(2u, clients.Count());

    zvtest::ClearLog();
    EXPECT_EQ(0u, clients.DisposeExpired(Now()));
    EXPECT_TRUE(zvtest::AnyLogContains("disposed [0], in queue [2]"));
    EXPECT_EQ(2u, clients.Count());
}

// The owner's stop: every client, expired or not, is unbound once more (a
// transport client ends its I/O thread so) and released, also after an
// unbind that throws.
TEST_F(DeferredErrorClientsTest, StopAllUnbindsAndReleasesEveryClient) {
    DeferredErrorClients clients(30000);
    auto refusing = std::make_shared<CountingClient>(true);
    auto waiting = std::make_shared<CountingClient>();
    const std::weak_ptr<CountingClient> watchRefusing = refusing, watchWaiting = waiting;
    clients.Submit(refusing, 0);
    clients.Submit(waiting, 600);
    refusing.reset();

    EXPECT_EQ(2u, clients.StopAll());
    EXPECT_TRUE(watchRefusing.expired());
    EXPECT_EQ(2, waiting->unbinds);
    waiting.reset();
    EXPECT_TRUE(watchWaiting.expired());
    EXPECT_EQ(0u, clients.Count());
    EXPECT_EQ(0u, clients.StopAll());
}

TEST_F(DeferredErrorClientsTest, CleanupDelayHasALowerBound) {
    const struct {
        std::int64_t given;
        std::int64_t stored;
    } cases[] = {{0, 1000}, {-5, 1000}, {999, 1000}, {1000, 1000}, {2500, 2500}};
    for (const auto& c : cases) {
        DeferredErrorClients clients(c.given);
        EXPECT_EQ(c.stored, clients.GetScheduledTaskDelay_ms()) << c.given;
        EXPECT_EQ(c.stored / 1000.0, clients.GetScheduledTaskDelay_s()) << c.given;
    }

    DeferredErrorClients clients(5000);
    EXPECT_EQ(5000, clients.SetScheduledTaskDelay_ms(0));
    EXPECT_EQ(1000, clients.GetScheduledTaskDelay_ms());
    EXPECT_TRUE(zvtest::AnyLogContains("changed scheduled task delay from [5000] ms to [1000] ms"));
    EXPECT_EQ(1000, clients.SetScheduledTaskDelay_ms(3000));
    EXPECT_EQ(3000, clients.GetScheduledTaskDelay_ms());
}

TEST_F(DeferredErrorClientsTest, StoppedSchedulerGetsNoCleanup) {
    ywCore::CommandSchedulerDyn scheduler("DC", 1, 2, 16);
    DeferredErrorClients clients(1000);
    EXPECT_FALSE(ClientsCleanupThreadFunc_t::Make(scheduler, clients));
    EXPECT_TRUE(zvtest::AnyLogContains("failed, scheduler was stopped"));
    EXPECT_EQ(0u, scheduler.GetCount());
}

TEST_F(DeferredErrorClientsTest, EachRunReleasesWhatExpiredAndSchedulesTheNextWithTheNewDelay) {
    ywCore::CommandSchedulerDyn scheduler("DC", 1, 2, 16);
    scheduler.Start();
    DeferredErrorClients clients(1000);
    auto expiring = std::make_shared<CountingClient>();
    const std::weak_ptr<CountingClient> watch = expiring;
    clients.Submit(expiring, 0);
    expiring.reset();
    clients.Submit(std::make_shared<CountingClient>(), 600);

    ASSERT_TRUE(ClientsCleanupThreadFunc_t::Make(scheduler, clients));
    EXPECT_TRUE(zvtest::AnyLogContains("], delay [1] sec(s)"));
    clients.SetScheduledTaskDelay_ms(2500);  // the scheduled run keeps its time
    EXPECT_EQ(1u, scheduler.GetCount());

    EXPECT_TRUE(zvtest::WaitUntil([&] { return watch.expired(); }));
    EXPECT_TRUE(zvtest::WaitUntil([] { return zvtest::AnyLogContains("], delay [2.5] sec(s)"); }));
    EXPECT_TRUE(zvtest::AnyLogContains("disposed [1], in queue [1]"));
    EXPECT_EQ(1u, clients.Count());
    EXPECT_EQ(1u, scheduler.GetCount());
    scheduler.Shutdown(5000);
}

}  // namespace
