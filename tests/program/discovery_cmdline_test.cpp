// The discovery plug-in program started from a command line: its usage and
// version texts, its argument errors, and its kill mode run beside the
// process it is to end, both children of one parent as the agent's children
// are.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_runner.h"
#include "temp_folder.h"

namespace {

using programtest::AgentFolder;
using programtest::AgentRun;

constexpr char kDiscoveryUsage[] =
    "NOTE: Plugin executables can only be launched by the Astrel Agent.\n"
    "The plugin may run in the following modes:\n"
    "\t* standard execution (mode 1),\n"
    "\t* killing agent spawned processes (not available on Windows) (mode 2).\n"
    "\n"
    "Following is the list of valid command-line arguments for mode 1:\n"
    "\tep=<endpoint>\n"
    "\tid=<device id>\n"
    "\tipc=<IPC protocol>\n"
    "\n"
    "Following is the list of valid command-line arguments for mode 2:\n"
    "\tkill_pid=<pid of agent spawned process to kill>\n"
    "\tterm_wait=<time in ms before signaling SIGKILL, when SIGTERM is signaled>\n";

constexpr char kAgentFailure[] = "Discovery plugin failed with agent exception: ";
constexpr char kInvalidWait[] =
    "Discovery plugin failed with agent exception: Invalid argument termination timeout!\n";
// No process table holds this pid: it is above the largest pid_max.
constexpr char kNoSuchPid[] = "2147483647";

constexpr auto kDeadline = std::chrono::seconds(30);

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* out;  // standard output; null: the version text
    std::string err;  // standard error
};

void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << c.name;
}

class DiscoveryCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {
protected:
    AgentFolder folder;
};

// What the program prints and how it ends. Usage and version come before
// everything else; the endpoint given beside "-help" is never contacted, so
// the run ends at once.
TEST_P(DiscoveryCommandLineTest, PrintsAndEnds) {
    const CommandLineCase& c = GetParam();
    AgentRun run(ZV_DISCOVERY_PROGRAM, folder, c.args, {"zviagent_logs=" + folder.Path("logs")});
    ASSERT_TRUE(run.Wait(kDeadline)) << run.Stdout() << run.Stderr();
    EXPECT_EQ(c.exitCode, run.ExitCode());
    if (c.out) {
        EXPECT_EQ(c.out, run.Stdout());
    } else {
        // An empty line, the program's name, version and platform, and the
        // line feed after the text's own.
        EXPECT_TRUE(std::regex_match(
            run.Stdout(),
            std::regex("\nZorvik\\.Agent\\.Discovery\\.Plugin [0-9.]+ \\[[^\n]*\\]\n\n")))
            << run.Stdout();
    }
    EXPECT_EQ(c.err, run.Stderr());
}

const CommandLineCase kCommandLineCases[] = {
    {"NoArguments", {}, 0, kDiscoveryUsage, ""},
    {"Help", {"-help"}, 0, kDiscoveryUsage, ""},
    {"QuestionMark", {"/?"}, 0, kDiscoveryUsage, ""},
    {"HelpBeforeKill", {"-help", "kill_pid=1"}, 0, kDiscoveryUsage, ""},
    {"HelpBeforeEndpoint", {"-help", "ep=zvtest.none", "id=device"}, 0, kDiscoveryUsage, ""},
    {"HelpBeforeVersion", {"-version", "-help"}, 0, kDiscoveryUsage, ""},
    {"Version", {"-version"}, 0, nullptr, ""},
    {"VersionBeforeKill", {"-version", "kill_pid=1", "term_wait=5"}, 0, nullptr, ""},
    {"KillWithoutWait",
     {"kill_pid=1"},
     1,
     "",
     std::string(kAgentFailure) + "Missing argument termination timeout!\n"},
    {"WaitWithUnit", {"kill_pid=1", "term_wait=5s"}, 1, "", kInvalidWait},
    {"WaitWithBlank", {"kill_pid=1", "term_wait=5 000"}, 1, "", kInvalidWait},
    {"WaitWithSeparator", {"kill_pid=1", "term_wait=5,000"}, 1, "", kInvalidWait},
    {"WaitEmpty", {"kill_pid=1", "term_wait="}, 1, "", kInvalidWait},
    {"WaitSignAlone", {"kill_pid=1", "term_wait=-"}, 1, "", kInvalidWait},
    {"WaitTwoSigns", {"kill_pid=1", "term_wait=+-5"}, 1, "", kInvalidWait},
    {"WaitAboveRange", {"kill_pid=1", "term_wait=18446744073709551616"}, 1, "", kInvalidWait},
    {"NoEndpoint",
     {"id=device"},
     1,
     "",
     "Discovery plugin failed with standard exception: endpoint (ep) was not provided as "
     "commandline argument\n"},
    {"NoDeviceId",
     {"ep=zvtest.none"},
     1,
     "",
     "Discovery plugin failed with standard exception: device ID (id) was not provided as "
     "commandline argument\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryCommandLineTest, ::testing::ValuesIn(kCommandLineCases),
                         [](const ::testing::TestParamInfo<CommandLineCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- the kill mode ----

struct KillModeCase {
    const char* name;
    const char* target;      // how the sibling takes SIGTERM: "obey" or "trapterm"
    const char* targetName;  // the name it gives itself
    std::string pid;         // "kill_pid"; "{target}" is the sibling's pid, "{test}" this test's
    const char* termWait;
    const char* outcome;              // the sibling's end: "signal <n>" or "alive"
    long minElapsedMs;                // the least time the kill mode took
    std::vector<std::string> logged;  // log fragments in this order ("{pid}": the pid text)
};

void PrintTo(const KillModeCase& c, std::ostream* os) {
    *os << c.name;
}

std::string Substituted(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class DiscoveryKillModeTest : public ::testing::TestWithParam<KillModeCase> {
protected:
    // Every log file of the kill mode, in a folder whose name holds a blank
    // as the agent's may.
    std::string Log() const {
        std::string text;
        boost::system::error_code ec;
        for (const auto& entry :
             boost::filesystem::directory_iterator(folder.Path("log dir"), ec)) {
            text += zvtest::ReadFile(entry.path().string());
        }
        return text;
    }

    AgentFolder folder;
};

// Exit code 0 whatever the attempt did; only a sibling is signalled, SIGKILL
// follows SIGTERM after the wait, and the log says what happened.
TEST_P(DiscoveryKillModeTest, EndsOnlyASibling) {
    const KillModeCase& c = GetParam();
    boost::filesystem::create_directories(folder.Path("log dir"));
    const std::string pidArgument = Substituted(c.pid, "{test}", std::to_string(::getpid()));
    AgentRun run(ZV_SIBLING_PARENT_HELPER, folder,
                 {c.target, c.targetName, ZV_DISCOVERY_PROGRAM, "kill_pid=" + pidArgument,
                  std::string("term_wait=") + c.termWait, "logfile=true",
                  "logfilename=" + folder.Path("log dir") + "/Discovery"});
    ASSERT_TRUE(run.Wait(kDeadline)) << run.Stdout() << run.Stderr();
    EXPECT_EQ(0, run.ExitCode()) << run.Stderr();

    std::smatch report;
    const std::string out = run.Stdout();
    ASSERT_TRUE(std::regex_search(
        out, report,
        std::regex("helper: target ([0-9]+) (alive|signal [0-9]+|exit [0-9]+) program ([0-9]+) "
                   "elapsed ([0-9]+)\n")))
        << out;
    const std::string target = report[1];
    EXPECT_EQ(c.outcome, report[2].str());
    EXPECT_EQ("0", report[3].str());
    EXPECT_GE(std::stol(report[4]), c.minElapsedMs);
    // The helper has reaped the sibling, whatever its end.
    EXPECT_NE(0, ::kill(std::stoi(target), 0));

    const std::string pid = Substituted(pidArgument, "{target}", target);
    const std::string log = Log();
    std::size_t at = 0;
    for (const auto& fragment : c.logged) {
        const std::string expected = Substituted(fragment, "{pid}", pid);
        at = log.find(expected, at);
        ASSERT_NE(std::string::npos, at) << expected << " in\n" << log;
    }
    EXPECT_NE(std::string::npos, log.find(" - plugin exits")) << log;
}

const KillModeCase kKillModeCases[] = {
    {"SiblingObeyingTermIsGone",
     "obey",
     "plain",
     "{target}",
     "20000",
     "signal 15",
     0,
     {"attempt to kill process [{pid}], timeout [20000] succeeded"}},
    {"SiblingTrappingTermDiesAfterTheWait",
     "trapterm",
     "plain",
     "{target}",
     "600",
     "signal 9",
     600,
     {"attempt to kill process [{pid}], timeout [600] succeeded"}},
    {"SiblingWithFieldsInItsName",
     "obey",
     "x) S 1 (y",
     "{target}",
     "20000",
     "signal 15",
     0,
     {"attempt to kill process [{pid}], timeout [20000] succeeded"}},
    {"TestsOwnPidIsNoSibling",
     "obey",
     "plain",
     "{test}",
     "200",
     "alive",
     0,
     {"Parent pid mismatch, ppid [", "attempt to kill process [{pid}], timeout [200] failed"}},
    {"NoProcessTableEntry",
     "obey",
     "plain",
     kNoSuchPid,
     "200",
     "alive",
     0,
     {"Invalid path: ", "Invalid parent pid, ppid [",
      "attempt to kill process [{pid}], timeout [200] failed"}},
    {"SelfIsNoNumber",
     "obey",
     "plain",
     "self",
     "200",
     "alive",
     0,
     {"Pid [self] is not a number: ", "attempt to kill process [self], timeout [200] failed"}},
    {"WaitWithPlusSign",
     "obey",
     "plain",
     kNoSuchPid,
     "+5000",
     "alive",
     0,
     {"attempt to kill process [{pid}], timeout [5000] failed"}},
    {"WaitMinusOneCountsDownFromTheTop",
     "obey",
     "plain",
     kNoSuchPid,
     "-1",
     "alive",
     0,
     {"attempt to kill process [{pid}], timeout [18446744073709551615] failed"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryKillModeTest, ::testing::ValuesIn(kKillModeCases),
                         [](const ::testing::TestParamInfo<KillModeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
