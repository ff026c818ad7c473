// The agent program against a server that refuses every connection: the
// clients it gives up are kept for their deferred release, but without
// their threads and descriptors, so that the process does not grow with
// each attempt.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "agent_hub_support.h"
#include "closed_port.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

std::size_t EntriesOfFolder(const std::string& folder) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

struct ProcessCounts {
    explicit ProcessCounts(pid_t pid)
        : descriptors(EntriesOfFolder("/proc/" + std::to_string(pid) + "/fd")),
          threads(EntriesOfFolder("/proc/" + std::to_string(pid) + "/task")) {}
    std::size_t descriptors;
    std::size_t threads;
};

TEST(AgentFailedClients, AgainstAClosedPortTheAgentKeepsItsDescriptorsAndThreads) {
    const int port = zvtest::ClosedLoopbackPort();
    ASSERT_NE(0, port);
    AgentFolder folder("");
    // Reconnects after a second's pause.
    Configure(folder, {{port, "SRVA"}}, true);
    AgentRun run(folder, AgentArguments());
    // One line for each attempt at the server.
    const auto attemptsMade = [&] { return LogLines(folder, "Chosen [").size(); };

    // Settled: a few attempts made and given up.
    ASSERT_TRUE(zvtest::WaitUntil([&] { return attemptsMade() >= 3; }, 30s)) << folder.Log();
    const std::size_t before = attemptsMade();
    const ProcessCounts first(run.Pid());
    // About 15 s more of attempts; each client that kept its event loop
    // would add three descriptors and a thread.
    zvtest::WaitUntil([&] { return attemptsMade() >= before + 15; }, 40s);
    const ProcessCounts last(run.Pid());
    const std::size_t attempts = attemptsMade() - before;
    StopAgent(run);

    ASSERT_GE(attempts, 10u) << folder.Log();
    EXPECT_LE(last.descriptors, first.descriptors + 6)
        << first.descriptors << " -> " << last.descriptors << " after " << attempts << " attempts";
    // The worker pools may grow by a thread or two meanwhile.
    EXPECT_LE(last.threads, first.threads + 3)
        << first.threads << " -> " << last.threads << " after " << attempts << " attempts";
}

}  // namespace
