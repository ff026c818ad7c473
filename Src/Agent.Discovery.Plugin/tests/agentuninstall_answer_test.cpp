// "UninstallAgent": the package tool asked whether the agent package is
// installed, its uninstall started detached only when it is, and one answer
// with the status and the package name; nothing starts while another
// request, a removal or an update of the agent runs. The tool is a recording
// fake, the only program on the PATH, so nothing real is ever removed; the
// service-control script beside the agent program is a fake too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Discovery.Plugin/AgentRemoval.h"
#include "Provision.Client.Lib/base/AgentDistro.h"
#include "Provision.Client.Lib/install/LinuxServiceManager.h"
#include "Provision.Client.Lib/tests/environment_scope.h"
#include "handler_test_support.h"
#include "process_state.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

using discoverytest::AgentRequestTest;
using discoverytest::RecordingHandler;

const char* const kUninstallQuery = "dpkg [--status] [zviagent]";
const char* const kUninstallPurge = "dpkg [--purge] [zviagent]";

class AgentUninstallTest : public AgentRequestTest {
protected:
    void SetUp() override {
        AgentRequestTest::SetUp();
        boost::filesystem::create_directories(m_dir.str("bin"));
        // Records its arguments; "--status" succeeds when "installed"
        // exists, and with "gone" the tool removes itself first, so that
        // the uninstall that follows cannot start.
        const std::string fake = "#!/bin/sh\nd='" + m_dir.str() +
                                 "'\n{ printf dpkg; for a in \"$@\"; do printf ' [%s]' \"$a\"; "
                                 "done; printf '\\n'; } >> \"$d/tools\"\n"
                                 "if [ \"$1\" = --status ]; then\n"
                                 "    [ -f \"$d/gone\" ] && /bin/rm -f \"$0\"\n"
                                 // With "hold" the query waits for "release".
                                 "    n=0; while [ -f \"$d/hold\" ] && [ ! -f \"$d/release\" ] "
                                 "&& [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\n"
                                 "    [ -f \"$d/installed\" ] && exit 0\n"
                                 "    exit 1\nfi\n"
                                 // The removal tells its pid; with "hold-purge"
                                 // it runs until "release-purge".
                                 "if [ \"$1\" = --purge ]; then\n"
                                 "    echo $$ >> \"$d/purge-pids\"\n"
                                 "    n=0; while [ -f \"$d/hold-purge\" ] && "
                                 "[ ! -f \"$d/release-purge\" ] && [ $n -lt 600 ]; do sleep 0.05; "
                                 "n=$((n+1)); done\nfi\nexit 0\n";
        zvtest::WriteFile(m_dir.str("bin/dpkg"), fake);
        ::chmod(m_dir.str("bin/dpkg").c_str(), 0755);
        // "sleep" for the fake's waits.
        ::symlink("/bin/sleep", m_dir.str("bin/sleep").c_str());
        // The update service runs while "update-runs" exists.
        ::setenv("zviagent_path", m_dir.str("zviagent").c_str(), 1);
        zvtest::WriteFile(m_dir.str("zviagentaid.sh"),
                          "#!/bin/sh\n[ \"$1 $2\" = 'status ruzazerez.update' ] && [ -f '" +
                              m_dir.str("update-runs") + "' ] && exit 0\nexit 3\n");
        ::chmod(m_dir.str("zviagentaid.sh").c_str(), 0755);
        ProvisionClientLib::LinuxServiceManager::destroy();
        ProvisionClientLib::AgentDistro::SetInfo({{"pkg_distro", "ubuntu"}});
    }
    void TearDown() override {
        // A held removal ends.
        zvtest::WriteFile(m_dir.str("release-purge"), "");
        for (const int pid : zvtest::PidsInFile(m_dir.str("purge-pids"))) {
            EXPECT_TRUE(zvtest::WaitUntil([&] { return zvtest::NoLiveProcess(pid); },
                                          std::chrono::seconds(30)));
        }
        boost::filesystem::remove(zvDiscovery::AgentRemovalRecord().Path());
        ProvisionClientLib::AgentDistro::SetInfo({});
        ProvisionClientLib::LinuxServiceManager::destroy();
        ::unsetenv("zviagent_path");
        AgentRequestTest::TearDown();
    }
    // The answer's data up to its "version" member.
    std::string AnswerUntilVersion() {
        const std::string answer = TakeAnswer();
        return answer.substr(0, answer.find("\"version\""));
    }
    static std::string Refused(const std::string& holder) {
        return R"({"errorMessage":"Agent uninstall not started: another request for the agent's )"
               R"(package is in progress ()" +
               holder + R"().","product_code":"zviagent","status":"2",)";
    }
    std::vector<std::string> ToolCalls() const {
        std::vector<std::string> lines;
        std::string text = zvtest::ReadFile(m_dir.str("tools"));
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }

    zvtest::TempFolder m_dir{"zvtest-un"};
    installtest::EnvironmentScope m_path{"PATH", m_dir.str("bin")};
};

struct UninstallRow {
    const char* name;
    bool installed;
    bool toolGone;
    std::string status;
    std::vector<std::string> calls;
    std::string logLine;
};

void PrintTo(const UninstallRow& row, std::ostream* out) {
    *out << row.name;
}

class AgentUninstallAnswerTest : public AgentUninstallTest,
                                 public ::testing::WithParamInterface<UninstallRow> {};

TEST_P(AgentUninstallAnswerTest, StartsTheUninstallOnlyWhenInstalled) {
    const UninstallRow& row = GetParam();
    if (row.installed) zvtest::WriteFile(m_dir.str("installed"), "");
    if (row.toolGone) zvtest::WriteFile(m_dir.str("gone"), "");

    // The request's data has no say in the answer.
    EXPECT_TRUE(handler->HandleAgentUninstall(
        Request("UninstallAgent", R"({"product_code":"other","status":"7"})")));

    const auto answer = OneAnswer();
    ASSERT_TRUE(answer);
    const std::string expected =
        R"({"product_code":"zviagent","status":")" + row.status + R"(","version":")";
    EXPECT_EQ(expected, answer->GetMessageData().substr(0, expected.size()));
    // The uninstall runs detached: its record may come after the answer.
    EXPECT_TRUE(zvtest::WaitUntil([&] { return ToolCalls().size() >= row.calls.size(); }));
    EXPECT_EQ(row.calls, ToolCalls());
    EXPECT_TRUE(zvtest::AnyLogContains(row.logLine)) << row.logLine;
}

INSTANTIATE_TEST_SUITE_P(
    Packages, AgentUninstallAnswerTest,
    ::testing::Values(UninstallRow{"Installed",
                                   true,
                                   false,
                                   "0",
                                   {kUninstallQuery, kUninstallPurge},
                                   " Agent Service package [zviagent] is uninstalled."},
                      UninstallRow{"NotInstalled",
                                   false,
                                   false,
                                   "2",
                                   {kUninstallQuery},
                                   "Agent Service package [zviagent] is not installed."},
                      UninstallRow{"UninstallNotStarted",
                                   true,
                                   true,
                                   "2",
                                   {kUninstallQuery},
                                   " Agent Service package [zviagent] is not uninstalled."}),
    [](const ::testing::TestParamInfo<UninstallRow>& info) {
        return std::string(info.param.name);
    });

TEST_F(AgentUninstallTest, ASecondUninstallIsNotStartedWhileOneIsInProgress) {
    zvtest::WriteFile(m_dir.str("installed"), "");
    zvtest::WriteFile(m_dir.str("hold"), "");
    const std::string firstId = "b0000000-0000-4000-8000-000000000001";
    std::thread first([&] {
        handler->HandleAgentUninstall(
            Incoming("UninstallAgent", firstId, "", {{"SenderId", requestSender}}));
    });
    const auto release = [&] {
        zvtest::WriteFile(m_dir.str("release"), "");
        if (first.joinable()) first.join();
    };
    // Also when an assertion ends the test early.
    const std::unique_ptr<void, std::function<void(void*)>> joined(&first,
                                                                   [&](void*) { release(); });
    // The first one asks whether the package is installed, and waits.
    ASSERT_TRUE(zvtest::WaitUntil([&] { return !ToolCalls().empty(); }));

    EXPECT_TRUE(handler->HandleAgentUninstall(Request("UninstallAgent", "")));
    const std::string answer = OneAnswer() ? OneAnswer()->GetMessageData() : "";
    EXPECT_EQ(R"({"errorMessage":"Agent uninstall not started: another request for the agent's )"
              R"(package is in progress (UninstallAgent, message id [)" +
                  firstId + R"(]).","product_code":"zviagent","status":"2",)",
              answer.substr(0, answer.find("\"version\"")));
    EXPECT_EQ(std::vector<std::string>{kUninstallQuery}, ToolCalls());

    release();
    EXPECT_TRUE(zvtest::WaitUntil([&] { return ToolCalls().size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{kUninstallQuery, kUninstallPurge}), ToolCalls());
}

TEST_F(AgentUninstallTest, ANewUninstallIsNotStartedUntilTheRemovalStartedBeforeHasEnded) {
    zvtest::WriteFile(m_dir.str("installed"), "");
    zvtest::WriteFile(m_dir.str("hold-purge"), "");
    const std::string started = R"({"product_code":"zviagent","status":"0",)";
    ASSERT_TRUE(handler->HandleAgentUninstall(Request("UninstallAgent", "")));
    ASSERT_EQ(started, AnswerUntilVersion());
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return !zvtest::PidsInFile(m_dir.str("purge-pids")).empty(); }));
    const int removal = zvtest::PidsInFile(m_dir.str("purge-pids")).at(0);
    const std::string refused =
        Refused("removal of the agent's package, process [" + std::to_string(removal) + "]");

    // The removal runs: neither this program nor one started anew starts
    // another, nor asks the tool.
    EXPECT_TRUE(handler->HandleAgentUninstall(Request("UninstallAgent", "")));
    EXPECT_EQ(refused, AnswerUntilVersion());
    {
        RecordingHandler anew(*plugin, manager, shutdown.GetHandle());
        EXPECT_TRUE(anew.HandleAgentUninstall(Request("UninstallAgent", "")));
        ASSERT_EQ(1u, anew.Sent().size());
        const std::string answer = anew.Sent()[0]->GetMessageData();
        EXPECT_EQ(refused, answer.substr(0, answer.find("\"version\"")));
    }
    EXPECT_EQ((std::vector<std::string>{kUninstallQuery, kUninstallPurge}), ToolCalls());

    // Once it has ended, a new one starts.
    zvtest::WriteFile(m_dir.str("release-purge"), "");
    ASSERT_TRUE(zvtest::WaitUntil([&] { return zvtest::NoLiveProcess(removal); },
                                  std::chrono::seconds(30)));
    EXPECT_TRUE(handler->HandleAgentUninstall(Request("UninstallAgent", "")));
    EXPECT_EQ(started, AnswerUntilVersion());
    EXPECT_TRUE(zvtest::WaitUntil([&] { return ToolCalls().size() >= 4; }));
    EXPECT_EQ((std::vector<std::string>{kUninstallQuery, kUninstallPurge, kUninstallQuery,
                                        kUninstallPurge}),
              ToolCalls());
}

TEST_F(AgentUninstallTest, AnUninstallIsNotStartedWhileTheUpdateServiceRuns) {
    zvtest::WriteFile(m_dir.str("installed"), "");
    zvtest::WriteFile(m_dir.str("update-runs"), "");
    EXPECT_TRUE(handler->HandleAgentUninstall(Request("UninstallAgent", "")));
    EXPECT_EQ(Refused("update service [ruzazerez.update]"), AnswerUntilVersion());
    EXPECT_TRUE(ToolCalls().empty());

    boost::filesystem::remove(m_dir.str("update-runs"));
    EXPECT_TRUE(handler->HandleAgentUninstall(Request("UninstallAgent", "")));
    EXPECT_EQ(R"({"product_code":"zviagent","status":"0",)", AnswerUntilVersion());
    EXPECT_TRUE(zvtest::WaitUntil([&] { return ToolCalls().size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{kUninstallQuery, kUninstallPurge}), ToolCalls());
}

TEST_F(AgentUninstallTest, ResponseIsNotAnsweredAndRunsNoTool) {
    zvtest::WriteFile(m_dir.str("installed"), "");
    EXPECT_FALSE(handler->HandleAgentUninstall(Response("UninstallAgent")));
    EXPECT_TRUE(handler->Sent().empty());
    EXPECT_TRUE(ToolCalls().empty());
}

}  // namespace
