// The agent's handler table: every entry makes a fresh handler of the type
// it is filed under, and the agent state hands out handlers from the table
// it was given only.
#include <gtest/gtest.h>

#include "Agent.Service.Lib/handlers/AgentHandlerTable.h"
#include "fake_agent_state.h"

namespace {

TEST(AgentHandlerTable, EveryEntryMakesAFreshHandlerOfItsOwnType) {
    agenttest::FakeAgentState state;
    const AgentTaskHandlerTable_t table = AgentHandlerTable();
    for (const auto& entry : table) {
        SCOPED_TRACE(entry.first);
        const IAgentTaskHandler_ptr_t first = entry.second(state);
        const IAgentTaskHandler_ptr_t second = entry.second(state);
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        EXPECT_NE(first, second);
        EXPECT_EQ(first->GetMessageType(), entry.first);
    }
    // The agent's own requests, whatever the spelling of their type.
    for (const char* type : {"GetDetails", "infraping", "UNINSTALLAGENT", "SetPluginsStatus",
                             "CollectPluginDiagnostics", "AgentCertificateUpdate"}) {
        EXPECT_NE(table.find(type), table.end()) << type;
    }
    // What the router answers itself or hands to the discovery plug-in has
    // no handler here.
    for (const char* type : {"AgentRestart", "infraShutdownPlugin", "NoSuchType"}) {
        EXPECT_EQ(table.find(type), table.end()) << type;
    }
}

}  // namespace
