// The plug-in client library's test program as a plug-in of the real
// agent: the agent starts it, it opens the agent's alive block, connects to
// the socket of its "id" and has its ping and first exchange answered by
// the agent, and completes the agent's registration task.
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

    PluginInstall client;
    client.program = ZV_PLUGIN_CLIENT_PROGRAM;
    client.id = "Client";
    client.sub = "c";
    client.fileName = "client";
    client.arguments = "record=" + record;
    InstallPlugin(folder, client);

    AgentRun run(folder, AgentArguments());
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] { return zvtest::ReadFile(record).find("connected ") != std::string::npos; }, 60s))
        << zvtest::ReadFile(record) << folder.Log();
    const std::string text = zvtest::ReadFile(record);
    const auto begin = text.find("connected ") + 10;
    const std::string deviceId = text.substr(begin, text.find(' ', begin) - begin);
    EXPECT_NE(std::string::npos, deviceId.find(".YWWP")) << text;
    EXPECT_NE(std::string::npos, text.find(" to ncalrpc:YWA")) << text;
    // The plug-in's registration handler completes the agent's registration
    // task.
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] { return !LogLines(folder, "worker process was registered").empty(); }, 30s))
        << folder.Log();
    EXPECT_TRUE(LogLines(folder, "failed to complete worker process registration").empty());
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
