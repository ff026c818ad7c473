// The agent's own handlers of its plug-ins, asked by the loopback hub in
// task mode and by probe plug-ins: the probes record every message they get
// and send scripted messages to the agent under their manifest ids.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_hub_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

TEST(AgentPluginHandlers, ProbeAsksTheAgentUnderItsIdAndRecordsTheAnswer) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    Configure(folder, {{hub.Port(), "SRVA"}}, true);
    zvtest::TempFolder records("zv-e2e-probe");
    InstallProbe(folder, "Probe", "p", records.str(), "");
    AgentRun run(folder, AgentArguments());
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return !ProbePids(records.str(), "registered").empty(); }, 30s))
        << folder.Log();

    std::string id;
    const zv::rjson answer = ProbeAsk(records.str(), "Probe", "infraPing", "", "", &id);
    ASSERT_TRUE(answer.has("ResponseTo"))
        << zvtest::ReadFile(records.str("events")) << zvtest::ReadFile(records.str("messages"))
        << folder.Log();
    EXPECT_EQ("ValidResponse", answer.at("ResponseStatus").to_string());
    EXPECT_EQ("Probe", answer.at("RecipientId").to_string());
    EXPECT_EQ("AgentService", answer.at("SenderId").to_string());
    EXPECT_NE(std::string::npos, answer.at("MessageData").to_string().find("\"status\":\"up\""));
    // The record's own fields are the message's.
    bool recorded = false;
    for (const auto& record : ProbeMessages(records.str())) {
        const auto message = record.at("message");
        if (!message.has("ResponseTo") || message.at("ResponseTo").to_string() != id) continue;
        recorded = true;
        EXPECT_EQ("infraPing", record.at("type").to_string());
        EXPECT_EQ("AgentService", record.at("SenderId").to_string());
        EXPECT_EQ(answer.at("MessageData").to_string(), record.at("MessageData").to_string());
    }
    EXPECT_TRUE(recorded);
    StopAgent(run);
}

}  // namespace
