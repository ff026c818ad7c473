// The removal of the agent runs detached: the program it starts is adopted
// and known by pid, start time and boot until it ends, also to a program
// that reads the record anew; a record that names another process, one
// that has ended, or that someone else could have written counts for
// nothing.
#include "Agent.Discovery.Plugin/AgentRemoval.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "netsys/ProcessCreation.h"
#include "process_state.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

using zvDiscovery::AgentRemovalRecord;
using zvDiscovery::ProcessIdentity;

TEST(AgentRemoval, TheDetachedProgramIsKnownUntilItEndsAlsoToARecordReadAnew) {
    zvtest::TempFolder dir("zvtest-removal");
    const std::string pidFile = dir.str("pid");
    const std::string release = dir.str("release");
    // Tells its pid, then waits (bounded) until it is released.
    const std::string script = "echo $$ > '" + pidFile + "'; n=0; while [ ! -f '" + release +
                               "' ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done";
    ProcessIdentity started;
    const DWORD rc = zvDiscovery::StartAndAdoptDetached(
        [&] {
            return ywnetsys::ExecuteProcessDetached("/bin/sh", {"-c", script}, ".", false);
        },
        started);
    ASSERT_EQ(0u, rc);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return !zvtest::PidsInFile(pidFile).empty(); }));
    const int pid = zvtest::PidsInFile(pidFile).at(0);
    EXPECT_EQ(pid, started.pid);
    EXPECT_NE(0u, started.startTicks);
    EXPECT_FALSE(started.bootId.empty());

    const AgentRemovalRecord record(dir.str("agent-removal"));
    record.Save(started);
    struct stat info {};
    ASSERT_EQ(0, ::stat(record.Path().c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_EQ(started, record.Running());
    EXPECT_EQ(started, AgentRemovalRecord(record.Path()).Running());

    zvtest::WriteFile(release, "");
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return zvtest::NoLiveProcess(pid); }, std::chrono::seconds(30)));
    EXPECT_EQ(0, record.Running().pid);
    // The record of an ended removal goes.
    EXPECT_FALSE(boost::filesystem::exists(record.Path()));
}

TEST(AgentRemoval, AProgramThatEndedAtOnceLeavesNothingToWatch) {
    ProcessIdentity started;
    started.pid = 1;
    EXPECT_EQ(0u, zvDiscovery::StartAndAdoptDetached(
                      [] { return ywnetsys::ExecuteProcessDetached("/bin/true", {}, ".", false); },
                      started));
    // Either it had ended when the start returned, or it is the one adopted.
    if (started.pid != 0) {
        EXPECT_TRUE(zvtest::WaitUntil([&] { return zvtest::NoLiveProcess(started.pid); }));
    }
    // A start that failed reports its code and adopts nothing.
    EXPECT_NE(
        0u,
        zvDiscovery::StartAndAdoptDetached(
            [] { return ywnetsys::ExecuteProcessDetached("/nonexistent/tool", {}, ".", false); },
            started));
    EXPECT_EQ(0, started.pid);
}

TEST(AgentRemoval, ARecordCountsOnlyForTheProcessItNames) {
    zvtest::TempFolder dir("zvtest-removal");
    ProcessIdentity self;
    ASSERT_TRUE(zvDiscovery::ReadProcessIdentity(::getpid(), self));
    ProcessIdentity laterStart = self;
    laterStart.startTicks += 1;
    ProcessIdentity otherBoot = self;
    otherBoot.bootId = "00000000-0000-0000-0000-000000000000";
    const struct {
        const char* name;
        std::string content;
        mode_t mode;
        bool running;
        bool kept;
    } rows[] = {
        {"this process",
         std::to_string(self.pid) + " " + std::to_string(self.startTicks) + " " + self.bootId, 0600,
         true, true},
        {"its pid, started later",
         std::to_string(laterStart.pid) + " " + std::to_string(laterStart.startTicks) + " " +
             laterStart.bootId,
         0600, false, false},
        {"its pid in another boot",
         std::to_string(otherBoot.pid) + " " + std::to_string(otherBoot.startTicks) + " " +
             otherBoot.bootId,
         0600, false, false},
        {"no pid", "garbage", 0600, false, false},
        {"this process, writable by others",
         std::to_string(self.pid) + " " + std::to_string(self.startTicks) + " " + self.bootId, 0666,
         false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const AgentRemovalRecord record(dir.str("agent-removal"));
        zvtest::WriteFile(record.Path(), row.content + "\n");
        ASSERT_EQ(0, ::chmod(record.Path().c_str(), row.mode));
        EXPECT_EQ(row.running ? self.pid : 0, record.Running().pid);
        EXPECT_EQ(row.kept, boost::filesystem::exists(record.Path()));
        boost::filesystem::remove(record.Path());
    }
    EXPECT_EQ(0, AgentRemovalRecord(dir.str("agent-removal")).Running().pid);
}

}  // namespace
