// The job-engine plug-in program started from a command line: its usage and
// version texts, and its report of a failed start (log, standard output,
// exit status 0, no job database).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "agent_runner.h"
#include "temp_folder.h"

namespace {

using programtest::AgentFolder;
using programtest::AgentRun;

constexpr char kEngineUsage[] =
    "NOTE: Plugin executables can only be launched by the Astrel Agent.\n"
    "Here is a list of the valid command-line arguments:\n"
    "\n"
    "\tep=<endpoint>\n"
    "\tid=<device id>\n"
    "\tipc=<IPC protocol>\n";

constexpr char kFailurePrefix[] = "Zorvik.Agent.JobEngine.Plugin::main failed. Error: 0x6. [";

constexpr auto kEngineDeadline = std::chrono::seconds(30);

// The text of every file in the folder (none when it does not exist).
std::string FolderText(const std::string& folder) {
    std::string text;
    boost::system::error_code ec;
    for (const auto& entry : boost::filesystem::directory_iterator(folder, ec)) {
        text += zvtest::ReadFile(entry.path().string());
    }
    return text;
}

struct EngineTextCase {
    const char* name;
    std::vector<std::string> args;
    const char* out;  // standard output; null: the version text
};

void PrintTo(const EngineTextCase& c, std::ostream* os) {
    *os << c.name;
}

class JobEngineCommandLineTest : public ::testing::TestWithParam<EngineTextCase> {
protected:
    AgentFolder folder;
};

// Usage and version come before anything else: the endpoint given beside a
// flag is never contacted, nothing is logged, and the run ends with 0.
TEST_P(JobEngineCommandLineTest, PrintsAndEnds) {
    const EngineTextCase& c = GetParam();
    AgentRun run(ZV_JOBENGINE_PROGRAM, folder, c.args, {"zviagent_logs=" + folder.Path("logs")});
    ASSERT_TRUE(run.Wait(kEngineDeadline)) << run.Stdout() << run.Stderr();
    EXPECT_EQ(0, run.ExitCode());
    if (c.out) {
        EXPECT_EQ(c.out, run.Stdout());
    } else {
        // An empty line, the program's name, version and platform, and the
        // line end after the text's own.
        EXPECT_TRUE(std::regex_match(
            run.Stdout(),
            std::regex("\nZorvik\\.Agent\\.JobEngine\\.Plugin [0-9.]+ \\[[^\n]*\\]\n\n")))
            << run.Stdout();
    }
    EXPECT_EQ("", run.Stderr());
    EXPECT_FALSE(boost::filesystem::exists(folder.Path("logs")));
}

const EngineTextCase kEngineTextCases[] = {
    {"NoArguments", {}, kEngineUsage},
    {"HelpInCapitalsAmongEndpointAndId", {"ep=zvtest.none", "-HELP", "id=device"}, kEngineUsage},
    {"QuestionMarkAmongEndpointAndId", {"ep=zvtest.none", "/?", "id=device"}, kEngineUsage},
    {"Version", {"-version"}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, JobEngineCommandLineTest, ::testing::ValuesIn(kEngineTextCases),
                         [](const ::testing::TestParamInfo<EngineTextCase>& info) {
                             return std::string(info.param.name);
                         });

struct EngineFailureCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> logged;  // log fragments in this order
    const char* error;                // the exception's text in the brackets
};

void PrintTo(const EngineFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class JobEngineStartFailureTest : public ::testing::TestWithParam<EngineFailureCase> {
protected:
    AgentFolder folder;
};

// A start without "ep" or "id" is logged and reported on standard output
// (once, no line end), creates no service and so no job database, and still
// ends with 0. The log goes to the computed path under "zviagent_logs",
// whatever "logfilename" the command line names.
TEST_P(JobEngineStartFailureTest, ReportsAndEndsWithZero) {
    const EngineFailureCase& c = GetParam();
    std::vector<std::string> args = c.args;
    const std::string database = folder.Path("jobdb.sqlite");
    args.insert(args.end(), {"logfile=true", "logfilename=" + folder.Path("named") + "/JobEngine",
                             "dbfile=" + database});
    AgentRun run(ZV_JOBENGINE_PROGRAM, folder, args, {"zviagent_logs=" + folder.Path("logs")});
    ASSERT_TRUE(run.Wait(kEngineDeadline)) << run.Stdout() << run.Stderr();
    EXPECT_EQ(0, run.ExitCode());

    const std::string out = run.Stdout();
    ASSERT_EQ(0u, out.rfind(kFailurePrefix, 0)) << out;
    EXPECT_EQ(']', out.back()) << out;
    const std::string inBrackets = out.substr(sizeof(kFailurePrefix) - 1);
    EXPECT_NE(std::string::npos, inBrackets.find(c.error)) << out;
    EXPECT_EQ(std::string::npos, inBrackets.find("::main failed")) << out;
    EXPECT_EQ(std::string::npos, out.find("NOTE:")) << out;
    EXPECT_FALSE(boost::filesystem::exists(database));

    EXPECT_FALSE(boost::filesystem::exists(folder.Path("named")));
    const std::string log = FolderText(folder.Path("logs"));
    std::size_t at = 0;
    for (const std::string& fragment : c.logged) {
        at = log.find(fragment, at);
        ASSERT_NE(std::string::npos, at) << fragment << " in\n" << log;
    }
    EXPECT_NE(std::string::npos, log.find(std::string(" - failed [0x6] : ")));
}

const EngineFailureCase kEngineFailureCases[] = {
    {"EndpointWithoutId",
     {"ep=x"},
     {" - endpoint [x]", " - device ID []"},
     "Zorvik.Agent.JobEngine.Plugin - device ID (id) was not provided"},
    // A bare word is no flag: "HELP" is left unparsed and the start goes on
    // to the missing device ID.
    {"BareHelpIsNoFlag",
     {"ep=x", "HELP"},
     {" - endpoint [x]", " - device ID []"},
     "Zorvik.Agent.JobEngine.Plugin - device ID (id) was not provided"},
    {"IdWithoutEndpoint",
     {"id=device"},
     {" - endpoint []"},
     "Zorvik.Agent.JobEngine.Plugin - endpoint (ep) was not provided"},
};

INSTANTIATE_TEST_SUITE_P(Cases, JobEngineStartFailureTest, ::testing::ValuesIn(kEngineFailureCases),
                         [](const ::testing::TestParamInfo<EngineFailureCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
