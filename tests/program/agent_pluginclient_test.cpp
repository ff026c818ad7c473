// The plug-in client library's test program as a plug-in of the real
// agent: the agent starts it, it opens the agent's alive block, connects to
// the socket of its "id" and has its ping and first exchange answered by
// the agent. (Its registration is not built yet, so the agent's wait for it
// ends without one.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "agent_hub_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

TEST(AgentPluginClient, AgentAnswersThePluginClientsPing) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    Configure(folder, {{hub.Port(), "SRVA"}}, true);
    zvtest::TempFolder records("zv-e2e-client");
    const std::string record = records.str("record.txt");

    InstallPlugin(folder, ZV_PLUGIN_CLIENT_PROGRAM, "Client", "c", "client", "record=" + record);

    AgentRun run(folder, AgentArguments());
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] { return zvtest::ReadFile(record).find("connected ") != std::string::npos; }, 60s))
        << zvtest::ReadFile(record) << folder.Log();
    const std::string text = zvtest::ReadFile(record);
    const auto begin = text.find("connected ") + 10;
    const std::string deviceId = text.substr(begin, text.find(' ', begin) - begin);
    EXPECT_NE(std::string::npos, deviceId.find(".YWWP")) << text;
    EXPECT_NE(std::string::npos, text.find(" to ncalrpc:YWA")) << text;
    // Without its registration handler the plug-in cannot complete the
    // agent's registration task, which the agent reports and acts on.
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] { return !LogLines(folder, "failed to complete worker process registration").empty(); },
        30s))
        << folder.Log();
    // The agent's socket for the plug-in's id is the only name of it in the
    // socket folder; the plug-in made none of its own.
    std::vector<std::string> mine;
    for (const auto& entry : boost::filesystem::directory_iterator(folder.Path("appdata/ipc"))) {
        const std::string name = entry.path().filename().string();
        if (name.find(deviceId) != std::string::npos) mine.push_back(name);
    }
    EXPECT_EQ(std::vector<std::string>{"Zorvik.ipc." + deviceId}, mine);
    StopAgent(run);
}

}  // namespace
