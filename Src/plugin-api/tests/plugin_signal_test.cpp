// A plug-in program on the API, started by the agent's side, ends its run
// on SIGTERM: the signal is logged, the client library stops, and Run
// returns.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app_data.h"
#include "line_peer.h"
#include "temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

class AgentSide : public zvtest::LinePeer {
public:
    explicit AgentSide(const std::vector<std::string>& argv) : zvtest::LinePeer(argv) {}
    ~AgentSide() { Kill(); }
    // The next line starting with the prefix; empty at the end or the limit.
    std::string Await(const std::string& prefix,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            const std::string line =
                ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (line.empty()) return line;
            seen.push_back(line);
            if (line.rfind(prefix, 0) == 0) return line;
        }
        return std::string();
    }
    std::vector<std::string> seen;
};

TEST(PluginSignal, TermLogsAndRunReturnsAfterTheClientStopped) {
    zvtest::ProcessAppData();
    zvtest::TempFolder logs("plugin-signal");
    const std::string pid = std::to_string(::getpid());
    const std::string endpoint = "YWAS" + pid;
    const std::string deviceId = "0b5e55ed-sg-" + pid + ".YWWP";
    AgentSide agent({ZV_PLUGIN_AGENT_HELPER, endpoint, deviceId, ZV_PLUGIN_API_PROGRAM,
                     "plugin:logfilename=" + logs.str("plugin"), "plugin:loglevel=31",
                     "plugin:logtype=0"});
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
