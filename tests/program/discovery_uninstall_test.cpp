// "UninstallAgent" from the hub: the agent answers the server and hands the
// request to the discovery program, which removes the agent's package with
// the distribution's package tool (a recording fake of "dpkg" first on the
// PATH, the registration saying "ubuntu") when it is installed, and answers
// with the outcome. A second request while the first removal still runs is
// answered as not started, and starts nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery_support.h"
#include "process_state.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// The discovery program's answer to the forwarded request, as the hub got
// it; an empty object when none came within the wait.
zv::rjson DiscoveryAnswer(DiscoveryAgent& agent, std::size_t seen) {
    zv::rjson found = zv::rjson::object();
    zvtest::WaitUntil(
        [&] {
            agent.hub.Drain(50ms);
            std::size_t n = 0;
            for (const auto& line : agent.hub.LinesStarting("task-message ")) {
                const auto message = zv::rjson::parse(line.substr(line.find('{')));
                if (MessageText(message, "MessageType") != "UninstallAgent" ||
                    MessageText(message, "SenderId") != kDiscoveryId) {
                    continue;
                }
                if (n++ == seen) {
                    found = message;
                    return true;
                }
            }
            return false;
        },
        30s);
    return found;
}

TEST(DiscoveryUninstall, AnInstalledAgentPackageIsPurgedAndAMissingOneIsLeftAlone) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    zvtest::TempFolder tools("zv-e2e-dpkg");
    boost::filesystem::create_directories(tools.str("bin"));
    const std::string calls = tools.str("calls");
    const std::string status = tools.str("status-rc");
    zvtest::WriteFile(tools.str("bin/dpkg"),
                      "#!/bin/sh\n{ printf 'dpkg'; for a in \"$@\"; do printf ' [%s]' \"$a\"; "
                      "done; printf '\\n'; } >> '" +
                          calls + "'\n[ \"$1\" = --status ] && exit $(cat '" + status +
                          "')\nexit 0\n");
    ::chmod(tools.str("bin/dpkg").c_str(), 0755);
    const char* path = std::getenv("PATH");
    agent.Start("<pkg_distro>ubuntu</pkg_distro>",
                {"PATH=" + tools.str("bin") + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    const struct {
        const char* name;
        const char* statusRc;
        const char* answerStatus;
        std::vector<std::string> calls;
    } rows[] = {
        {"installed", "0", "0", {"dpkg [--status] [zviagent]", "dpkg [--purge] [zviagent]"}},
        {"not installed", "1", "2", {"dpkg [--status] [zviagent]"}},
    };
    std::size_t seen = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        zvtest::WriteFile(status, row.statusRc);
        boost::filesystem::remove(calls);
        const zv::rjson agentAnswer = agent.Ask("UninstallAgent", "{}");
        ASSERT_TRUE(agentAnswer.has("ResponseTo")) << agent.Diagnostics();
        const zv::rjson answer = DiscoveryAnswer(agent, seen++);
        ASSERT_TRUE(answer.has("ResponseTo")) << agent.Diagnostics();
        const zv::rjson data = zv::rjson::parse(MessageText(answer, "MessageData"));
        ASSERT_TRUE(data.is_object()) << MessageText(answer, "MessageData");
        EXPECT_EQ("zviagent", MessageText(data, "product_code"));
        EXPECT_EQ(row.answerStatus, MessageText(data, "status"));
        EXPECT_NE("<none>", MessageText(data, "version"));
        // The purge runs detached: its record may come after the answer.
        std::vector<std::string> recorded;
        zvtest::WaitUntil(
            [&] {
                recorded = LinesWith(zvtest::ReadFile(calls), "dpkg");
                return recorded.size() >= row.calls.size();
            },
            10s);
        EXPECT_EQ(row.calls, recorded);
    }
    StopAgent(*agent.run);
}

TEST(DiscoveryUninstall, ASecondUninstallIsNotStartedWhileTheFirstRemovalRuns) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    zvtest::TempFolder tools("zv-e2e-dpkg");
    boost::filesystem::create_directories(tools.str("bin"));
    const std::string calls = tools.str("calls");
    const std::string pids = tools.str("purge-pids");
    const std::string release = tools.str("release");
    // Installed; the purge tells its pid and runs until released (bounded).
    zvtest::WriteFile(tools.str("bin/dpkg"),
                      "#!/bin/sh\n{ printf 'dpkg'; for a in \"$@\"; do printf ' [%s]' \"$a\"; "
                      "done; printf '\\n'; } >> '" +
                          calls + "'\n[ \"$1\" = --purge ] || exit 0\necho $$ >> '" + pids +
                          "'\nn=0; while [ ! -f '" + release +
                          "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\nexit 0\n");
    ::chmod(tools.str("bin/dpkg").c_str(), 0755);
    const char* path = std::getenv("PATH");
    agent.Start("<pkg_distro>ubuntu</pkg_distro>",
                {"PATH=" + tools.str("bin") + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();
    // However the test ends, the held purge ends too.
    struct Release {
        std::string file;
        ~Release() { zvtest::WriteFile(file, ""); }
    } const released{release};

    std::size_t seen = 0;
    const auto uninstall = [&] {
        const zv::rjson agentAnswer = agent.Ask("UninstallAgent", "{}");
        EXPECT_TRUE(agentAnswer.has("ResponseTo")) << agent.Diagnostics();
        const zv::rjson answer = DiscoveryAnswer(agent, seen++);
        EXPECT_TRUE(answer.has("ResponseTo")) << agent.Diagnostics();
        return zv::rjson::parse(MessageText(answer, "MessageData"));
    };
    zv::rjson data = uninstall();
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ("0", MessageText(data, "status"));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return !zvtest::PidsInFile(pids).empty(); }, 30s));
    const int removal = zvtest::PidsInFile(pids).at(0);

    data = uninstall();
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ("2", MessageText(data, "status"));
    EXPECT_EQ("zviagent", MessageText(data, "product_code"));
    EXPECT_EQ(
        "Agent uninstall not started: another request for the agent's package is in progress "
        "(removal of the agent's package, process [" +
            std::to_string(removal) + "]).",
        MessageText(data, "errorMessage"));
    EXPECT_EQ((std::vector<std::string>{"dpkg [--status] [zviagent]", "dpkg [--purge] [zviagent]"}),
              LinesWith(zvtest::ReadFile(calls), "dpkg"));

    // Once it has ended, a new one starts.
    zvtest::WriteFile(release, "");
    ASSERT_TRUE(zvtest::WaitUntil([&] { return zvtest::NoLiveProcess(removal); }, 30s));
    data = uninstall();
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ("0", MessageText(data, "status"));
    EXPECT_TRUE(zvtest::WaitUntil([&] { return zvtest::PidsInFile(pids).size() >= 2; }, 30s));
    StopAgent(*agent.run);
}

}  // namespace
