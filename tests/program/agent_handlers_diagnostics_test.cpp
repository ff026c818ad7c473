// "CollectDiagnostics" asked through the loopback hub: the archive comes
// with the answer, a plug-in that is asked brings its own file (deleted when
// it says so), a request that fails is answered without an archive, and the
// plug-ins' diagnostics messages are never answered by the agent.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "agent_hub_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

TEST(AgentDiagnostics, CollectsWithTheAnsweringProbeAndAnswersFailuresWithoutAnArchive) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    Configure(folder, {{hub.Port(), "SRVA"}}, true);
    zvtest::TempFolder records("zv-e2e-probe");
    InstallProbe(folder, "Probe", "p", records.str(), "");
    // The probe asks to be sent the diagnostics message.
    const std::string manifest = folder.Path("Plugins/Probe.Agent.plugin");
    std::string text = zvtest::ReadFile(manifest);
    text.insert(text.rfind('}'), ",\"diagnosticMessage\":\"YES\"");
    zvtest::WriteFile(manifest, text);
    const std::string file = folder.Path("appdata/tmp/d/x.log");
    boost::filesystem::create_directories(folder.Path("appdata/tmp/d"));
    zvtest::WriteFile(file, "x");
    const std::string kept = folder.Path("appdata/tmp/d/kept.log");
    zvtest::WriteFile(kept, "k");
    ProbeAnswers(records.str(), "CollectPluginDiagnostics", "ValidResponse",
                 "{\"files\":[{\"path\":\"" + file + "\",\"deleteWhenDone\":true},{\"path\":\"" +
                     kept + "\"}]}");

    AgentRun run(folder, AgentArguments());
    std::size_t at = 0;
    ASSERT_FALSE(hub.WaitForLine(std::string(" ") + kAgentId + ".YWA ", 30s, &at).empty())
        << folder.Log();
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return !ProbePids(records.str(), "registered").empty(); }, 30s))
        << folder.Log();

    const zv::rjson collected = AskAgent(hub, "CollectDiagnostics", "{}", at);
    ASSERT_TRUE(collected.has("MessageData")) << TaskLines(hub) << folder.Log();
    EXPECT_EQ("{\"errorCode\":0,\"errorMessage\":\"\"}", collected.at("MessageData").to_string());
    EXPECT_EQ("ValidResponse", collected.at("ResponseStatus").to_string());
    // The probe was asked once, and its file went into the archive and away.
    std::size_t asked = 0;
    for (const auto& record : ProbeMessages(records.str())) {
        if (record.at("type").to_string() == "CollectPluginDiagnostics") {
            ++asked;
            EXPECT_EQ("{}", record.at("MessageData").to_string());
            EXPECT_EQ("AgentService", record.at("SenderId").to_string());
        }
    }
    EXPECT_EQ(1u, asked);
    EXPECT_FALSE(boost::filesystem::exists(file));
    EXPECT_TRUE(boost::filesystem::exists(kept));
    // The agent's log is written behind: its lines are awaited.
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] {
            return !LogLines(folder, "Zipping plugin [Probe] file [" + file +
                                         "], prefix [agentPlugins/Probe/tmp/d]")
                        .empty();
        },
        10s))
        << folder.Log();
    // The archive went with the answer.
    const auto sentArchives = [&] {
        return LogLines(folder, "found data to send [" + folder.Path("appdata/tmp/Agent_Diags."))
            .size();
    };
    EXPECT_TRUE(zvtest::WaitUntil([&] { return sentArchives() == 1; }, 10s)) << folder.Log();

    // An empty request fails the collection: its code, no archive.
    const zv::rjson empty = AskAgent(hub, "CollectDiagnostics", "", at);
    ASSERT_TRUE(empty.has("MessageData")) << TaskLines(hub);
    const zv::rjson error = zv::rjson::parse(empty.at("MessageData").to_string());
    EXPECT_EQ(9, error.at("errorCode").to_int32());
    EXPECT_NE(std::string::npos,
              error.at("errorMessage").to_string().find("The document is empty."));
    EXPECT_EQ("ValidResponse", empty.at("ResponseStatus").to_string());
    EXPECT_EQ(1u, sentArchives());

    // A plug-in may not ask.
    const std::size_t zips = LogLines(folder, "Zip file name [").size();
    const zv::rjson refused = ProbeAsk(records.str(), "Probe", "CollectDiagnostics", "{}");
    ASSERT_TRUE(refused.has("MessageData")) << folder.Log();
    EXPECT_NE(std::string::npos, refused.at("MessageData").to_string().find("not allowed"))
        << refused.at("MessageData").to_string();
    EXPECT_EQ(zips, LogLines(folder, "Zip file name [").size());

    // The plug-ins' diagnostics message, sent to the agent, is logged and
    // not answered.
    const zv::rjson unanswered =
        AskAgent(hub, "CollectPluginDiagnostics", "{\"q\":1}", at, "", nullptr, 3s);
    EXPECT_FALSE(unanswered.has("MessageData")) << TaskLines(hub);
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] {
            return !LogLines(folder, "ResponseTo [], MessageData [{\"q\":1}], senderId [").empty();
        },
        10s))
        << folder.Log();
    StopAgent(run);
}

}  // namespace
