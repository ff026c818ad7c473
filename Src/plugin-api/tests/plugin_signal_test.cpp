// A plug-in program on the API, started by the agent's side, ends its run
// on SIGTERM: the signal is logged, the client library stops, and Run
// returns.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "agent_side_peer.h"
#include "app_data.h"
#include "temp_folder.h"

namespace {

using AgentSide = pluginapitest::AgentSidePeer;

TEST(PluginSignal, TermLogsAndRunReturnsAfterTheClientStopped) {
    zvtest::ProcessAppData();
    zvtest::TempFolder logs("plugin-signal");
    AgentSide agent("sg", logs.str("plugin"), "31");
    const std::string pidLine = agent.Await("pid ");
    ASSERT_FALSE(pidLine.empty()) << ::testing::PrintToString(agent.seen);
    ASSERT_FALSE(agent.Await("connected").empty()) << ::testing::PrintToString(agent.seen);
    const pid_t plugin = std::stoi(pidLine.substr(4));
    ASSERT_EQ(0, ::kill(plugin, SIGTERM));

    EXPECT_FALSE(agent.Await("log signal [15], stopping...").empty())
        << ::testing::PrintToString(agent.seen);
    EXPECT_FALSE(agent.Await("log completed in").empty()) << ::testing::PrintToString(agent.seen);
    EXPECT_FALSE(agent.Await("run returned").empty()) << ::testing::PrintToString(agent.seen);
    // The program ends: nothing is left that holds its output open.
    agent.CloseInput();
    EXPECT_EQ(0, agent.Wait(std::chrono::seconds(30)));
}

}  // namespace
