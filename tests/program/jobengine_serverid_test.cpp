// The job engine started with the agent while its server is away: the agent
// learns the server's device ID only when it connects. Then the running
// engine is registered again, learns the ID, and what it sends the server
// is addressed to it.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "jobengine_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// The "TargetEndpointId" of every message of that type the hub received.
std::vector<std::string> TargetsOf(const HubProcess& hub, const std::string& type) {
    std::vector<std::string> targets;
    for (const auto& line : hub.LinesStarting("task-message ")) {
        const zv::rjson message = zv::rjson::parse(line.substr(line.find('{')));
        if (message.has("MessageType") && message.at("MessageType").to_string() == type) {
            targets.push_back(message.has("TargetEndpointId")
                                  ? message.at("TargetEndpointId").to_string()
                                  : std::string("<none>"));
        }
    }
    return targets;
}

TEST(JobEngineServerId, AnEngineStartedBeforeTheServerIsReachedLearnsItsId) {
    JobEngineAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    ASSERT_TRUE(agent.installed);
    ASSERT_TRUE(agent.InitSecureString());
    agent.hub.Kill();

    agent.Start();
    ASSERT_TRUE(agent.WaitLog("Starting job engine scheduler", 1, 60s)) << agent.Diagnostics();
    // The log shows the line feeds of the engine's settings as "?".
    ASSERT_NE(std::string::npos, agent.Log().find("ID:        JobEngine?\tZUR ID:    ?"))
        << agent.Diagnostics();
    const pid_t engine = agent.WaitEnginePid();
    ASSERT_NE(0, engine);

    ASSERT_TRUE(agent.hub.Restart());
    EXPECT_TRUE(agent.WaitLog("ID:        JobEngine?\tZUR ID:    SRVA?", 1, 60s))
        << agent.Diagnostics();

    const std::string job = AddedJobId(agent.Ask("AddJob", JobRequest(kEchoJobType)));
    ASSERT_FALSE(job.empty()) << agent.Diagnostics();
    ASSERT_TRUE(agent.WaitHub([&] { return !agent.Finished().empty(); }, 30s))
        << agent.Diagnostics();
    const auto targets = TargetsOf(agent.hub, "ProcessFinishedJobs");
    ASSERT_FALSE(targets.empty());
    for (const auto& target : targets) EXPECT_EQ("SRVA", target) << agent.Diagnostics();
    // Registered again, not started again.
    EXPECT_EQ(engine, agent.WaitEnginePid());
    EXPECT_EQ(1u, agent.LogCount("Starting job engine scheduler"));
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
}

}  // namespace
