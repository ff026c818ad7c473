// "AgentUpgrade" sent to the agent itself by the loopback hub: the agent
// upgrades only from a package of its registration task, so the message is
// logged as a warning and never answered.
#include <gtest/gtest.h>

#include <string>

#include "agent_hub_support.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

TEST(AgentUpgradeMessage, FromTheServerIsLoggedAsAWarningAndNotAnswered) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    Configure(folder, {{hub.Port(), "SRVA"}}, true);
    AgentRun run(folder, AgentArguments());
    std::size_t at = 0;
    // The hub takes messages for the agent once it has registered.
    ASSERT_FALSE(
        hub.WaitForLine(std::string("task-register ") + kAgentId + ".YWA ", 30s, &at).empty())
        << folder.Log();

    hub.Send(
        "agent-message - MessageType=AgentUpgrade RecipientId=AgentService "
        "TargetEndpointId=" +
        std::string(kAgentId) + " MessageData=" +
        HexPayload(R"({"AgentPath":"/bin/sh","InstallerFileName":"/tmp/x.rpm"})"));
    const std::string ok = hub.WaitForLine("ok agent-message ", 10s, &at);
    ASSERT_FALSE(ok.empty()) << TaskLines(hub);
    const std::string messageId = ok.substr(std::string("ok agent-message ").size());
    // The task was taken.
    EXPECT_FALSE(hub.WaitForLine("task-answer " + messageId + " 1 ", 30s).empty())
        << TaskLines(hub);
    const std::string logged = "AgentUpgrade message was received: MessageID [" + messageId;
    ASSERT_TRUE(zvtest::WaitUntil([&] { return !LogLines(folder, logged).empty(); }, 30s))
        << folder.Log();
    const auto lines = LogLines(folder, logged);
    ASSERT_EQ(1u, lines.size()) << folder.Log();
    EXPECT_NE(std::string::npos, lines[0].find("[WARN]")) << lines[0];
    // No message answers it.
    EXPECT_TRUE(hub.WaitForLine("\"ResponseTo\":\"" + messageId + "\"", 2s).empty())
        << TaskLines(hub);
    StopAgent(run);
}

}  // namespace
