// "AgentRestart" from the hub, redirected by the agent to the discovery
// program: the registered agent program starts detached in its one-shot
// restart mode with the request's time-out as its total time, and the
// request is answered unless it came from the agent's own endpoint. The
// test ends each restart process it finds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "discovery_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// Empty for a process that ended meanwhile: reading the arguments of a
// process that is gone fails (ESRCH), which the stream library would throw.
std::vector<std::string> Arguments(const std::string& pid) {
    std::string raw;
    try {
        std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
        raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};
    }
    std::vector<std::string> args;
    std::size_t begin = 0;
    for (auto end = raw.find('\0'); end != std::string::npos; end = raw.find('\0', begin)) {
        args.push_back(raw.substr(begin, end - begin));
        begin = end + 1;
    }
    return args;
}

// The processes whose arguments are exactly these.
std::vector<pid_t> ProcessesRunning(const std::vector<std::string>& args) {
    std::vector<pid_t> found;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (Arguments(name) == args) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Ends, when it goes, every process started with the agent program's
// restart arguments of any total time.
class RestartProcesses {
public:
    explicit RestartProcesses(std::string program) : m_program(std::move(program)) {}
    ~RestartProcesses() {
        for (const auto& time : m_times) {
            for (const pid_t pid : ProcessesRunning(Of(time))) ::kill(pid, SIGKILL);
        }
    }
    std::vector<std::string> Of(const std::string& totalTime) {
        if (std::find(m_times.begin(), m_times.end(), totalTime) == m_times.end()) {
            m_times.push_back(totalTime);
        }
        return {m_program, "logfile=true", "restart=true", "Delay_s=30",
                "TotalTime_s=" + totalTime};
    }

private:
    const std::string m_program;
    std::vector<std::string> m_times;
};

std::size_t RestartAnswersSent(const DiscoveryAgent& agent) {
    return LinesWith(agent.Log(), "Plugin message sending [ [AgentRestart]").size();
}

TEST(DiscoveryRestart, TheAgentProgramStartsInItsRestartModeWithTheRequestsTotalTime) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    RestartProcesses restarts(agent.folder.Program());
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    const struct {
        const char* name;
        const char* data;
        const char* totalTime;
        // The request comes from the agent's own endpoint.
        bool fromTheAgent;
    } rows[] = {
        {"no data", "", "30", false},
        {"whole seconds", R"({"timeout_s":600})", "600", false},
        {"null", R"({"timeout_s":null})", "0", false},
        {"a fraction", R"({"timeout_s":12.5})", "12.5", false},
        {"to itself", "", "30", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t sentBefore = RestartAnswersSent(agent);
        if (row.fromTheAgent) {
            ASSERT_FALSE(agent
                             .Post("AgentRestart", row.data,
                                   std::string("Timeout=30 SourceEndpointId=") + kAgentId)
                             .empty());
        } else {
            const zv::rjson answer = agent.Ask("AgentRestart", row.data, "Timeout=30");
            ASSERT_TRUE(answer.has("ResponseTo")) << agent.Diagnostics();
            EXPECT_EQ(R"({"errorCode":0,"errorMessage":"restart watchdog process was started."})",
                      MessageText(answer, "MessageData"));
        }
        const auto args = restarts.Of(row.totalTime);
        std::vector<pid_t> started;
        EXPECT_TRUE(zvtest::WaitUntil(
            [&] {
                started = ProcessesRunning(args);
                return !started.empty();
            },
            30s))
            << agent.Diagnostics();
        EXPECT_EQ(1u, started.size());
        for (const pid_t pid : started) ::kill(pid, SIGKILL);
        EXPECT_TRUE(zvtest::WaitUntil([&] { return ProcessesRunning(args).empty(); }, 10s));
        EXPECT_EQ(sentBefore + (row.fromTheAgent ? 0 : 1), RestartAnswersSent(agent));
    }
    StopAgent(*agent.run);
}

}  // namespace
