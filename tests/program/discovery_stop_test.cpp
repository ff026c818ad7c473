// The discovery program under the real agent while long requests run: the
// agent's stop ends the scripts with whatever they started, their requests'
// answers reach the server, and the program ends with exit code 0, leaving
// no temporary file; forty sleeping scripts leave a package request and the
// shut-down their normal times.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "discovery_support.h"
#include "process_state.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// The process that wrote the log: " PID: <n> " of its first line.
int LogPid(const std::string& log) {
    const auto at = log.find(" PID: ");
    return at == std::string::npos ? 0 : std::stoi(log.substr(at + 6));
}

// Stops the agent and expects it, and with it the discovery program, to
// end within the agent's own stop time: the program's exit as the agent
// saw it, and the seconds the stop took.
void StopAndExpectCleanEnd(DiscoveryAgent& agent) {
    const int discovery = LogPid(agent.Log());
    ASSERT_GT(discovery, 0) << agent.Log();
    const auto began = std::chrono::steady_clock::now();
    StopAgent(*agent.run);
    // The agent gives a plug-in 15 s before it ends the process itself.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 12s) << agent.folder.Log();
    EXPECT_EQ(1u, LogLines(agent.folder,
                           "wait status for pid [" + std::to_string(discovery) + "], status [0]")
                      .size())
        << agent.folder.Log();
    EXPECT_TRUE(agent.WaitLog("Plugin exits", 1s)) << agent.Log();
    EXPECT_TRUE(LinesWith(agent.Log(), "failed to stop [").empty()) << agent.Log();
}

TEST(DiscoveryStop, AStopDuringLongChildrenEndsThemAndTheProgramWithZeroLeavingNothing) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    zvtest::TempFolder work("zv-e2e-stop");
    const std::string pids = work.str("pids");
    // A script (and a detection program) and what it starts in the
    // background.
    const std::string script =
        "echo $$ >> '" + pids + "'; sleep 60 & echo $! >> '" + pids + "'; wait\n";
    const std::string detector = work.str("detect.sh");
    zvtest::WriteFile(detector, "#!/bin/sh\n" + script);
    ::chmod(detector.c_str(), 0755);
    ::chmod(work.str().c_str(), 0755);
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    const std::string detection =
        agent.Post("DetectPlugins",
                   R"({"plugins":[{"id":"slow","version":"1.0","detectionRules":[{"$type":)"
                   R"("execute","osType":"linux","osDistro":"any","cpu":"any","commandline":"",)"
                   R"("successCodes":"0","executeWaitTimeInSeconds":60,"binary":")" +
                       detector + "\"}]}]}");
    ASSERT_FALSE(detection.empty());
    ASSERT_TRUE(zvtest::WaitUntil([&] { return zvtest::PidsInFile(pids).size() == 2; }, 30s))
        << agent.Diagnostics();
    const std::string query =
        agent.Post("GetMachineInfo", ScriptData(script), "RecipientId=Discovery Timeout=120");
    ASSERT_FALSE(query.empty());
    ASSERT_TRUE(zvtest::WaitUntil([&] { return zvtest::PidsInFile(pids).size() == 4; }, 30s))
        << agent.Diagnostics();

    StopAndExpectCleanEnd(agent);
    EXPECT_TRUE(
        zvtest::WaitUntil([&] { return zvtest::NoLiveProcesses(zvtest::PidsInFile(pids)); }, 5s));
    EXPECT_TRUE(MachineInfoFiles(agent.folder.Path("appdata")).empty());

    // Both requests were answered before the program ended, not merely
    // queued for a transport that its stop then dropped.
    agent.hub.Drain(200ms);
    const auto queryAnswers = agent.AnswersTo(query);
    ASSERT_EQ(1u, queryAnswers.size()) << agent.Diagnostics();
    const zv::rjson answer = zv::rjson::parse(MessageText(queryAnswers.front(), "MessageData"));
    EXPECT_EQ(125, answer.at("errorCode").to_int32());
    EXPECT_EQ("[/bin/sh] was ended: the program is stopping",
              answer.at("errorMessage").to_string());
    const auto detectionAnswers = agent.AnswersTo(detection);
    ASSERT_EQ(1u, detectionAnswers.size()) << agent.Diagnostics();
    const std::string detected = MessageText(detectionAnswers.front(), "MessageData");
    EXPECT_NE(std::string::npos, detected.find("Executable was ended: the plug-in is stopping"))
        << detected;
}

TEST(DiscoveryStop, FortySleepingScriptsLeaveAPackageRequestAndTheShutdownTheirTimes) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    zvtest::TempFolder demoRecords("zv-e2e-demo");
    zvtest::TempFolder work("zv-e2e-busy");
    const std::string pids = work.str("pids");
    const DemoPackage demo = MakeDemoPackage(agent.signer, work.str(), "ApiDemo", "apidemo",
                                             "probe_dir=" + demoRecords.str());
    const std::string request = "{\"plugins\":[" + demo.package + "]}";
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();
    const auto completions = [&] {
        agent.hub.Drain(50ms);
        return agent.MessagesOfType("PluginsInstallationComplete").size();
    };
    ASSERT_TRUE(
        agent.Ask("InstallPlugins", request, "Attachment=" + demo.archive).has("ResponseTo"))
        << agent.Diagnostics();
    ASSERT_TRUE(zvtest::WaitUntil([&] { return completions() == 1; }, 60s)) << agent.Diagnostics();

    std::vector<std::string> ids;
    const std::string script = "echo $$ >> '" + pids + "'; exec sleep 60\n";
    for (int i = 0; i < 40; ++i) {
        ids.push_back(
            agent.Post("GetMachineInfo", ScriptData(script), "RecipientId=Discovery Timeout=120"));
        ASSERT_FALSE(ids.back().empty());
    }
    // Eight run; the others are refused at once.
    std::size_t refused = 0;
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            agent.hub.Drain(50ms);
            refused = 0;
            for (const auto& id : ids) refused += agent.AnswersTo(id).size();
            return refused == 32 && zvtest::PidsInFile(pids).size() == 8;
        },
        30s))
        << refused << " refused\n"
        << agent.Diagnostics();
    for (const auto& id : ids) {
        const auto answers = agent.AnswersTo(id);
        if (answers.empty()) continue;
        const zv::rjson data = zv::rjson::parse(MessageText(answers.front(), "MessageData"));
        EXPECT_EQ(27, data.at("errorCode").to_int32());
        EXPECT_EQ("long requests at once exceed the limit of [8]",
                  data.at("errorMessage").to_string());
    }

    // The reinstallation asks the agent to stop the installed plug-in and
    // waits for that answer, which must find a thread to reach it.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        agent.Ask("ReinstallPlugins", request, "Attachment=" + demo.archive).has("ResponseTo"))
        << agent.Diagnostics();
    ASSERT_TRUE(zvtest::WaitUntil([&] { return completions() == 2; }, 60s)) << agent.Diagnostics();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    const zv::rjson report = zv::rjson::parse(
        MessageText(agent.MessagesOfType("PluginsInstallationComplete").back(), "MessageData"));
    EXPECT_EQ(0u, report.at("Result").to_string().rfind(
                      "[{\"id\":\"ApiDemo\",\"installationResult\":\"success\"", 0))
        << report.at("Result").to_string();

    StopAndExpectCleanEnd(agent);
    EXPECT_TRUE(
        zvtest::WaitUntil([&] { return zvtest::NoLiveProcesses(zvtest::PidsInFile(pids)); }, 5s));
    EXPECT_TRUE(MachineInfoFiles(agent.folder.Path("appdata")).empty());
}

}  // namespace
