// "AgentRestart": the agent program the agent registered, started detached
// in its restart mode from an argument vector, only when the request's path
// names that program; the answer, its suppression for the agent's own
// endpoint, and the request errors that leave the handler.
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "handler_test_support.h"
#include "starting_directory.h"
#include "wait_until.h"

namespace agentrestarttest {

using discoverytest::AgentRequestTest;
namespace fs = boost::filesystem;

constexpr const char* kStarted =
    R"({"errorCode":0,"errorMessage":"restart watchdog process was started."})";

class AgentRestartTest : public AgentRequestTest {
protected:
    void SetUp() override {
        AgentRequestTest::SetUp();
        requestSender = "AgentService";
        // Blanks, quotes and a dollar sign: the path must stay one program.
        const fs::path programFolder = fs::canonical(folder.path()) / "agent's $HOME dir";
        fs::create_directories(programFolder);
        agent = (programFolder / "zviagent").string();
        record = (fs::canonical(folder.path()) / "argv.txt").string();
        // The fake agent writes its arguments, one a line, and ends.
        zvtest::WriteFile(agent,
                          "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf "
                          "'%s\\n' \"$a\"; done; } > '" +
                              record + ".part' && mv '" + record + ".part' '" + record + "'\n");
        ::chmod(agent.c_str(), 0755);
        Register(agent, folder.str("staging"));
    }

    // The arguments the fake agent recorded, once it ran.
    std::vector<std::string> RecordedRun() {
        if (!zvtest::WaitUntil([this] { return fs::exists(record); }, std::chrono::seconds(20))) {
            ADD_FAILURE() << "the agent program did not run";
            return {};
        }
        std::vector<std::string> lines;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        fs::remove(record);
        return lines;
    }
    std::vector<std::string> RestartArguments(const std::string& totalTime) const {
        return {agent, "logfile=true", "restart=true", "Delay_s=30", "TotalTime_s=" + totalTime};
    }
    static bool SomethingWasRun() {
        return !zvtest::LinesContaining("Executing [").empty() ||
               !zvtest::LinesContaining("exe path [").empty();
    }

    std::string agent;
    std::string record;
};

TEST_F(AgentRestartTest, TheRegisteredProgramRunsDetachedInItsRestartMode) {
    const fs::path link = fs::path(folder.str("agent-link"));
    fs::create_symlink(agent, link);
    struct Row {
        std::string data;
        std::string totalTime;
    };
    const Row rows[] = {
        {"", "30"},
        {R"({"timeout_s":600})", "600"},
        {R"({"timeout_s":null})", "0"},
        {R"({"timeout_s":12.5})", "12.5"},
        {R"({"timeout_s":1234567})", "1.23457e+06"},
        {R"({"AgentPath":")" + agent + R"("})", "30"},
        // A link to the agent names it too; the registered path is what runs.
        {R"({"AgentPath":")" + link.string() + R"(","timeout_s":45})", "45"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.data);
        zvtest::ClearLog();
        EXPECT_TRUE(handler->HandleAgentRestart(Request("AgentRestart", row.data)));
        EXPECT_EQ(kStarted, TakeAnswer());
        EXPECT_EQ(RestartArguments(row.totalTime), RecordedRun());
    }
    const std::string options = " logfile=true restart=true Delay_s=30 TotalTime_s=45";
    EXPECT_EQ(1u, zvtest::LinesContaining("exe path [" + agent + "], command line options '" +
                                          options + "'")
                      .size());
    EXPECT_EQ(1u, zvtest::LinesContaining(R"(Executing ['/)").size());
}

// The program stands in "/"; the watchdog starts where the program was
// started, or in "/" once that folder is gone.
TEST_F(AgentRestartTest, TheWatchdogStartsInTheProgramsStartingFolder) {
    const std::string start = fs::canonical(folder.path()).string() + "/plugin";
    fs::create_directories(start);
    zvtest::StartingDirectoryScope scope(start);
    zvtest::WriteFile(agent, "#!/bin/sh\npwd > '" + record + ".part' && mv '" + record +
                                 ".part' '" + record + "'\n");
    const struct {
        const char* name;
        bool removed;
        std::string pwd;
    } rows[] = {{"folder exists", false, start}, {"folder removed", true, "/"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.removed) fs::remove_all(start);
        EXPECT_TRUE(handler->HandleAgentRestart(Request("AgentRestart", "")));
        EXPECT_EQ(kStarted, TakeAnswer());
        EXPECT_EQ(std::vector<std::string>{row.pwd}, RecordedRun());
    }
}

TEST_F(AgentRestartTest, APathThatIsNotTheRegisteredAgentRunsNothing) {
    const std::string copy = folder.str("zviagent");
    fs::copy_file(agent, copy);
    ::chmod(copy.c_str(), 0755);
    struct Row {
        std::string agentPathJson;
        std::string shownPath;
    };
    const Row rows[] = {
        {"null", ""},
        {R"("/bin/sh")", "/bin/sh"},
        {R"(")" + copy + R"(")", copy},
        {R"(")" + agent + R"(.missing")", agent + ".missing"},
        {R"("zviagent")", "zviagent"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.agentPathJson);
        zvtest::ClearLog();
        EXPECT_TRUE(handler->HandleAgentRestart(
            Request("AgentRestart", R"({"AgentPath":)" + row.agentPathJson + "}")));
        EXPECT_EQ(R"({"errorCode":13,"errorMessage":"agent path [)" + row.shownPath +
                      "] is not the agent program [" + agent + R"(]"})",
                  TakeAnswer());
        EXPECT_FALSE(SomethingWasRun());
    }
    // Without a registered program nothing names the agent.
    Register("", folder.str("staging"));
    EXPECT_TRUE(handler->HandleAgentRestart(Request("AgentRestart", "")));
    EXPECT_EQ(R"({"errorCode":13,"errorMessage":"agent path [] is not the agent program []"})",
              TakeAnswer());
    EXPECT_FALSE(SomethingWasRun());
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(AgentRestartTest, AProgramThatCannotStartIsReportedWithItsCode) {
    ::chmod(agent.c_str(), 0644);
    EXPECT_TRUE(handler->HandleAgentRestart(Request("AgentRestart", R"({"timeout_s":5})")));
    const std::string text = "executing command [" + agent +
                             "], parameters[ logfile=true restart=true Delay_s=30 TotalTime_s=5]"
                             ", failed with error code [0xd]";
    EXPECT_EQ(R"({"errorCode":13,"errorMessage":")" + text + R"("})", TakeAnswer());
    // Logged as a warning, whatever the outcome.
    bool warned = false;
    for (const auto& line : zvtest::CapturedLog()) {
        warned |= line.text == text && line.level == ywCore::logger::warning;
    }
    EXPECT_TRUE(warned);
}

TEST_F(AgentRestartTest, MalformedDataLeavesTheHandlerBeforeAnythingRuns) {
    struct Row {
        const char* data;
        const char* error;
    };
    const Row rows[] = {
        {"   ", "The document is empty."},
        {"restart", "Invalid value."},
        {"[30]", "Not an object"},
        {R"({"timeout_s":"30"})", "JSON value is not a number.  Cannot convert it to a double."},
        {R"({"AgentPath":5})", "JSON value is not a string.  Cannot convert it to a string."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.data);
        std::string error = "nothing thrown";
        try {
            handler->HandleAgentRestart(Request("AgentRestart", row.data));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(row.error, error);
    }
    EXPECT_TRUE(handler->Sent().empty());
    EXPECT_FALSE(SomethingWasRun());
}

TEST_F(AgentRestartTest, AResponseIsLeftAloneAndAnAnswerToItselfIsNotSent) {
    auto response = Request("AgentRestart", "");
    response->GetAgentMessage().Set("ResponseTo", "0f0e0d0c-0b0a-4908-8706-050403020100");
    EXPECT_FALSE(handler->HandleAgentRestart(response));
    EXPECT_TRUE(handler->Sent().empty());
    EXPECT_FALSE(SomethingWasRun());

    // The agent asking itself: source and target differ only in case.
    auto own = Request("AgentRestart", "");
    own->GetAgentMessage().SetSourceEndpointId("AGENT-Device");
    EXPECT_TRUE(handler->HandleAgentRestart(own));
    EXPECT_EQ(RestartArguments("30"), RecordedRun());
    EXPECT_TRUE(handler->Sent().empty());
    EXPECT_EQ(1u, zvtest::LinesContaining("returns send response flag [0], response [" +
                                          std::string(kStarted) + "]")
                      .size());
}

}  // namespace agentrestarttest
