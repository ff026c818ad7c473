// The updater start: the semaphore's name, mode and life, how the wait ends
// (post, stop event, countdown, a failed wait), the code and message it
// gives; and the rate limit of updater runs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/named_semaphore.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "Provision.Client.Lib/base/Limits.h"
#include "Provision.Client.Lib/install/UpdaterHelper.h"
#include "Provision.Client.Lib/install/UpdaterSession.h"
#include "core/threading/ResetEvents.h"
#include "installwork_fixture.h"
#include "log_capture.h"

namespace {

namespace bip = boost::interprocess;
using ProvisionClientLib::UpdaterHelper;
using ProvisionClientLib::UpdaterSession;

TEST(UpdaterNamesTest, EventNameIsTheInstallersFileNameAndMutexNameTheProcess) {
    const struct {
        std::string path, name;
    } cases[] = {
        {"/var/tmp/pkg/agent-1.2.rpm", "AgentUpdater-agent-1.2.rpm"},
        {"/elsewhere/agent-1.2.rpm", "AgentUpdater-agent-1.2.rpm"},
        {"agent.deb", "AgentUpdater-agent.deb"},
        {"/var/tmp/pkg/", "AgentUpdater-."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, UpdaterHelper::GetRunningEventName(c.path)) << c.path;
        EXPECT_EQ(c.name, UpdaterHelper::GetRunningEventName(boost::filesystem::path(c.path)));
    }
    EXPECT_EQ("dev-1-" + std::to_string(::getpid()), UpdaterHelper::GetMutexName("dev-1"));
}

// Each test uses its own installer name, so that its semaphore is its own.
class StartAgentUpdaterTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        file = "zvtest-" + boost::uuids::to_string(boost::uuids::random_generator()()) + ".rpm";
        installer = "/var/tmp/pkg/" + file;
        semName = "AgentUpdater-" + file;
        ProvisionClientLib::kUpdaterConfirmWaitMs = 20000;
    }
    void TearDown() override {
        if (poster.joinable()) poster.join();
        UpdaterHelper::ResetHooks();
        bip::named_semaphore::remove(semName.c_str());
        ProvisionClientLib::kUpdaterConfirmWaitMs = 180000;
        FreshLogCaptureTest::TearDown();
    }

    std::string ShmPath() const { return "/dev/shm/sem." + semName; }

    // A creation that records its calls and answers `code`; with `post` the
    // updater (a thread here) posts the semaphore a little later.
    UpdaterHelper::Hooks Creating(DWORD code, bool post) {
        UpdaterHelper::Hooks hooks;
        hooks.createAgentUpgradeService = [this, code, post](
                                              const utf_string& agent, const utf_string& path,
                                              ywCore::event_handle_t, utf_string& commandLine) {
            ++creations;
            struct stat st {};
            semMode = ::stat(ShmPath().c_str(), &st) == 0 ? (st.st_mode & 07777) : -1;
            EXPECT_EQ(installer, path);
            commandLine = "\"" + agent + "\" /logFile";
            if (post) {
                if (poster.joinable()) poster.join();
                poster = std::thread([this] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    // Too late when the starter has already gone (a
                    // second creation's updater): nothing to post then.
                    try {
                        bip::named_semaphore semaphore(bip::open_only, semName.c_str());
                        semaphore.post();
                    } catch (const bip::interprocess_exception&) {
                    }
                });
            }
            return code;
        };
        return hooks;
    }

    std::string file, installer, semName;
    // Never set: the wait ends through the post or the countdown.
    ywCore::manualresetevent idle{false};
    int creations = 0;
    int semMode = -2;
    std::thread poster;
};

TEST_F(StartAgentUpdaterTest, PostWithinTheWaitConfirmsTheStartAndThePrivateSemaphoreGoes) {
    UpdaterHelper::SetHooks(Creating(0, true));
    const auto result =
        UpdaterHelper::StartAgentUpdater("/opt/a/zviagent", installer, idle.GetHandle());
    EXPECT_EQ(0u, result.first);
    EXPECT_EQ(
        "Agent Updater Service was created [\"/opt/a/zviagent\" /logFile] for the installer [" +
            installer + "].",
        result.second);
    EXPECT_EQ(1, creations);
    EXPECT_EQ(0600, semMode);
    EXPECT_TRUE(zvtest::AnyLogContains(
        "Agent Updater Running Semaphore was posted, installer path [" + installer + "]"));
    EXPECT_FALSE(boost::filesystem::exists(ShmPath()));
}

TEST_F(StartAgentUpdaterTest, WithoutAPostTheResultIsAFailureUnlessTheCreationGaveItsOwnCode) {
    ProvisionClientLib::kUpdaterConfirmWaitMs = 300;
    const std::string failed =
        "Failed to create Agent Updater Service, installer file [" + installer + "].";
    {
        // A post left by an earlier run must not end this wait.
        bip::named_semaphore leftover(bip::create_only, semName.c_str(), 1);
        UpdaterHelper::SetHooks(Creating(0, false));
        const auto result =
            UpdaterHelper::StartAgentUpdater("/opt/a/zviagent", installer, idle.GetHandle());
        EXPECT_EQ(258u, result.first);
        EXPECT_EQ(failed, result.second);
        EXPECT_TRUE(zvtest::AnyLogContains("wait failed or shutdowned, wait code [258]"));
    }
    {
        // A stop event that is set ends the wait at once.
        ywCore::manualresetevent stop(true);
        UpdaterHelper::SetHooks(Creating(0, false));
        ProvisionClientLib::kUpdaterConfirmWaitMs = 60000;
        const auto result =
            UpdaterHelper::StartAgentUpdater("/opt/a/zviagent", installer, stop.GetHandle());
        EXPECT_EQ(258u, result.first);
        EXPECT_EQ(failed, result.second);
        EXPECT_TRUE(
            zvtest::AnyLogContains("shutdowned, wait code [0], installer path [" + installer));
    }
    EXPECT_FALSE(boost::filesystem::exists(ShmPath()));
}

TEST_F(StartAgentUpdaterTest, AfterAFailedWaitARunningUpdateServiceIsWaitedForNotCreatedAgain) {
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running);
        creations = 0;
        zvtest::ClearLog();
        UpdaterHelper::Hooks hooks = Creating(0, true);
        hooks.isUpdateServiceRunning = [running] { return running; };
        int takes = 0;
        hooks.tryTakeSemaphore = [&takes](bip::named_semaphore& semaphore) {
            if (++takes == 1) throw bip::interprocess_exception("semaphore broke");
            return semaphore.try_wait();
        };
        UpdaterHelper::SetHooks(hooks);
        const auto result =
            UpdaterHelper::StartAgentUpdater("/opt/a/zviagent", installer, idle.GetHandle());
        if (poster.joinable()) poster.join();
        EXPECT_EQ(0u, result.first);
        EXPECT_TRUE(zvtest::AnyLogContains(
            "exception while waiting for Agent Updater Running Semaphore : ["));
        EXPECT_EQ(running ? 1 : 2, creations);
        EXPECT_EQ(running, zvtest::AnyLogContains("update service is running, waiting again"));
    }
}

TEST_F(StartAgentUpdaterTest, TheWaitSleepsBetweenItsTests) {
    ProvisionClientLib::kUpdaterConfirmWaitMs = 1000;
    UpdaterHelper::SetHooks(Creating(0, false));
    rusage before{}, after{};
    ::getrusage(RUSAGE_THREAD, &before);
    UpdaterHelper::StartAgentUpdater("/opt/a/zviagent", installer, idle.GetHandle());
    ::getrusage(RUSAGE_THREAD, &after);
    const auto cpuUs = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec +
               r.ru_stime.tv_usec;
    };
    // A loop that spun would use about the whole second.
    EXPECT_LT(cpuUs(after) - cpuUs(before), 250000L);
}

// The whole chain: the install work prepares the update folder and has the
// fake service-control script enable and start "ruzazerez.update", whose
// start runs the updater's first step (posting the semaphore) in a process
// of its own.
class StartAgentUpdaterChainTest : public installtest::InstallWorkFixture {
protected:
    void SetUp() override {
        InstallWorkFixture::SetUp();
        for (const char* name : {"zviagent", "fips.so", "fips.cnf"})
            zvtest::WriteFile(D(name), name);
        zvtest::WriteFile(D("zviagent.cfg"),
                          "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>"
                          "</configuration>\n");
        file = "zvtest-" + boost::uuids::to_string(boost::uuids::random_generator()()) + ".deb";
        installer = D("pkg/" + file);
        semName = "AgentUpdater-" + file;
        ExitWith("status", 3);
        // The start records the semaphore's mode, posts it, and from then on
        // the update service runs.
        svctest::WriteExecutable(D("run.start"), "#!/bin/sh\nstat -c %a '/dev/shm/sem." + semName +
                                                     "' > '" + D("semmode") + "'\n'" +
                                                     ZV_SEMAPHORE_POSTER + "' '" + semName +
                                                     "'\necho 0 > '" + D("exit.status") + "'\n");
        ProvisionClientLib::kUpdaterConfirmWaitMs = 20000;
    }
    void TearDown() override {
        UpdaterHelper::ResetHooks();
        bip::named_semaphore::remove(semName.c_str());
        ProvisionClientLib::kUpdaterConfirmWaitMs = 180000;
        InstallWorkFixture::TearDown();
    }

    std::string file, installer, semName;
    ywCore::manualresetevent idle{false};
};

TEST_F(StartAgentUpdaterChainTest, UpdaterStartedByTheServiceConfirmsThroughAPrivateSemaphore) {
    const auto result =
        UpdaterHelper::StartAgentUpdater(D("zviagent"), installer, idle.GetHandle());
    EXPECT_EQ(0u, result.first);
    EXPECT_EQ("Agent Updater Service was created [\"" + D(".update.service/zviagent") +
                  "\" /logFile] for the installer [" + installer + "].",
              result.second);
    EXPECT_EQ("600\n", zvtest::ReadFile(D("semmode")));
    EXPECT_FALSE(boost::filesystem::exists("/dev/shm/sem." + semName));
    EXPECT_EQ(ScriptCalls(),
              (installtest::Calls{"status ruzazerez.update", "status ruzazerez.update",
                                  "enable ruzazerez.update", "start ruzazerez.update"}));
}

TEST_F(StartAgentUpdaterChainTest, RunningUpdateServiceIsNotEnabledOrStartedAgain) {
    UpdaterHelper::Hooks hooks;
    int takes = 0;
    hooks.tryTakeSemaphore = [&takes](bip::named_semaphore& semaphore) {
        if (++takes == 1) throw bip::interprocess_exception("semaphore broke");
        return semaphore.try_wait();
    };
    UpdaterHelper::SetHooks(hooks);
    const auto result =
        UpdaterHelper::StartAgentUpdater(D("zviagent"), installer, idle.GetHandle());
    EXPECT_EQ(0u, result.first);
    EXPECT_TRUE(zvtest::AnyLogContains("update service is running, waiting again"));
    // The last status is the running check before the second wait.
    EXPECT_EQ(ScriptCalls(),
              (installtest::Calls{"status ruzazerez.update", "status ruzazerez.update",
                                  "enable ruzazerez.update", "start ruzazerez.update",
                                  "status ruzazerez.update"}));
}

TEST(UpdaterSessionTest, ARunIsAllowedFirstAndThenOnlyAfterTheDelay) {
    double now = 1000.0;
    const auto seconds = [](long s) { return boost::posix_time::seconds(s); };
    const struct {
        double at;
        long delay;
        bool allowed;
        long elapsed;
    } steps[] = {
        {1000.0, 600, true, 0},     // first: not tracked
        {1010.0, 600, false, 10},   // refused, start kept
        {1600.0, 600, false, 600},  // exactly the delay: still refused
        {1601.0, 600, true, 601},   // new start
        {1601.0, 0, false, 0},      // delay 0, no time passed
        {1601.5, 0, true, 0},       // any time passed
    };
    UpdaterSession session([&now] { return now; });
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        now = s.at;
        const auto result = session.IsAgentUpdaterAllowed(seconds(s.delay));
        EXPECT_EQ(s.allowed, result.first);
        EXPECT_EQ(s.elapsed, result.second.total_seconds());
    }
}

}  // namespace
