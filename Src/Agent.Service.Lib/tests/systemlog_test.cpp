// The agent's event-log entries go to the system log under the agent's
// source name. Every test of this binary writes them to a recording
// backend instead of the machine's system log.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/logging/EventLogger.h"

namespace {

struct Entry {
    std::string source;
    int priority;
    std::string text;
};

std::mutex g_lock;
std::string g_source;
std::vector<Entry> g_entries;

void RecordOpen(const char* ident, int, int) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_source = ident ? ident : "";
}
void RecordWrite(int priority, const char* text) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_entries.push_back({g_source, priority, text ? text : ""});
}
void RecordClose() {}

class RecordingSystemLog : public ::testing::Environment {
public:
    void SetUp() override {
        ywCore::SetSystemLogBackend({&RecordOpen, &RecordWrite, &RecordClose});
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new RecordingSystemLog);

TEST(AgentEvents, EntriesCarryTheAgentSourceAndTheirPriority) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_entries.clear();
    }
    TaskExecuter::ReportInfoEvent("info text");
    TaskExecuter::ReportWarningEvent("warning text");
    TaskExecuter::ReportErrorEvent("error text");
    TaskExecuter::instance()->ReportStopped();
    std::lock_guard<std::mutex> lock(g_lock);
    ASSERT_EQ(4u, g_entries.size());
    for (const auto& entry : g_entries) EXPECT_EQ("Zorvik Agent", entry.source);
    EXPECT_EQ(6, g_entries[0].priority);
    EXPECT_EQ(4, g_entries[1].priority);
    EXPECT_EQ(3, g_entries[2].priority);
    EXPECT_EQ("error text", g_entries[2].text);
    EXPECT_EQ("Zorvik Astrel Agent [" + TaskExecuter::GetAgentVersion() + "] was stopped",
              g_entries[3].text);
    TaskExecuter::destroy();
}

}  // namespace
