// "GetMachineInfo": where the script comes from, how it is run, and the one
// answer every request gets, failures included, with nothing left in the
// temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Agent.Discovery.Plugin/Limits.h"
#include "Provision.Client.Lib/tests/environment_scope.h"
#include "core/text/codecs.h"
#include "core/text/rjson.h"
#include "handler_test_support.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

using discoverytest::AgentRequestTest;

std::string MachineInfoBase64(const std::string& text) {
    return ywCore::Base64Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                false);
}

// Data whose "machine_info" member is the script, Base64-encoded.
std::string MachineInfoScript(const std::string& script) {
    return "{\"machine_info\":\"" + MachineInfoBase64(script) + "\"}";
}

const char* const kMachineInfoMissing =
    "machine_info is missing or wrong in GetMachineInfo message";

// True when the pid names no running process: none at all, or one that has
// ended and waits to be reaped.
bool NoLiveProcess(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

struct MachineInfoRow {
    const char* name;
    std::string data;
    // Attached files: name and content.
    std::vector<std::pair<std::string, std::string>> files;
    std::string timeout;
    // A lowered output bound; 0 keeps the default.
    std::uint64_t limit;
    std::string machineInfo;
    int errorCode;
    std::string errorMessage;
};

void PrintTo(const MachineInfoRow& row, std::ostream* out) {
    *out << row.name;
}

class MachineInfoAnswerTest : public AgentRequestTest,
                              public ::testing::WithParamInterface<MachineInfoRow> {
protected:
    void TearDown() override {
        // A script the time-out ended leaves nothing it started running.
        const std::string text = zvtest::ReadFile(m_files.str("pid"));
        if (!text.empty()) {
            const int pid = std::stoi(text);
            const bool ended = zvtest::WaitUntil([pid] { return NoLiveProcess(pid); });
            EXPECT_TRUE(ended) << "the script's process [" << pid << "] outlived the time-out";
            if (!ended) ::kill(pid, SIGKILL);
        }
        zvDiscovery::SetMachineInfoOutputLimitForTests(zvDiscovery::kMaxMachineInfoOutputBytes);
        AgentRequestTest::TearDown();
    }

    // The entries of the temporary folder the handler's files go to.
    static std::vector<std::string> MachineInfoTempFiles() {
        std::vector<std::string> names;
        const auto tmp = zvtest::ProcessAppData().path() / "tmp";
        for (const auto& entry : boost::filesystem::directory_iterator(tmp)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("machine_info", 0) == 0) names.push_back(name);
        }
        return names;
    }

    zvtest::TempFolder m_files{"zvtest-mi"};
    // Where a script writes the pid of a process it leaves running.
    installtest::EnvironmentScope m_pidFile{"ZVTEST_MI_PID", m_files.str("pid")};
};

TEST_P(MachineInfoAnswerTest, AnswersOnceWithOutputOrError) {
    const MachineInfoRow& row = GetParam();
    if (row.limit != 0) zvDiscovery::SetMachineInfoOutputLimitForTests(row.limit);
    auto request = Request("GetMachineInfo", row.data, {{"Timeout", row.timeout}});
    for (const auto& file : row.files) {
        zvtest::WriteFile(m_files.str(file.first), file.second);
        request->GetFiles().emplace_back(m_files.str(file.first));
    }

    EXPECT_TRUE(handler->HandleGetMachineInfo(request));

    const auto answer = OneAnswer();
    ASSERT_TRUE(answer);
    const zv::rjson data = zv::rjson::parse(answer->GetMessageData());
    EXPECT_EQ(row.machineInfo, data.at("machine_info").to_string());
    EXPECT_EQ(row.errorCode, data.at("errorCode").to_int32());
    EXPECT_EQ(row.errorMessage, data.at("errorMessage").to_string());
    EXPECT_TRUE(MachineInfoTempFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MachineInfoAnswerTest,
    ::testing::Values(
        MachineInfoRow{"ScriptGetsJsonArgument",
                       MachineInfoScript("printf '%s' \"$1\""),
                       {},
                       "300",
                       0,
                       "-json",
                       0,
                       ""},
        MachineInfoRow{"CrLfEndsBecomeLf",
                       MachineInfoScript("printf 'a\rb'\r\nprintf c\r\n"),
                       {},
                       "300",
                       0,
                       "a\rbc",
                       0,
                       ""},
        MachineInfoRow{"AttachmentNamedMachineInfo",
                       "",
                       {{"machine_info", "printf att"}},
                       "300",
                       0,
                       "att",
                       0,
                       ""},
        MachineInfoRow{"AttachmentOnlyEndingInName",
                       "",
                       {{"xmachine_info", "printf att"}},
                       "300",
                       0,
                       "",
                       9,
                       kMachineInfoMissing},
        MachineInfoRow{"DataBeforeAttachment",
                       MachineInfoScript("printf data"),
                       {{"machine_info", "printf att"}},
                       "300",
                       0,
                       "data",
                       0,
                       ""},
        MachineInfoRow{"EmptyMemberLooksAtAttachments",
                       "{\"machine_info\":\"\"}",
                       {{"other", "printf no"}, {"machine_info", "printf att"}},
                       "300",
                       0,
                       "att",
                       0,
                       ""},
        MachineInfoRow{"NullMemberAndNoAttachment",
                       "{\"machine_info\":null}",
                       {},
                       "300",
                       0,
                       "",
                       9,
                       kMachineInfoMissing},
        MachineInfoRow{"NumberMember",
                       "{\"machine_info\":5}",
                       {},
                       "300",
                       0,
                       "",
                       9,
                       "JSON value is not a string.  Cannot convert it to a string."},
        MachineInfoRow{"RootNotObject", "[1]", {}, "300", 0, "", 9, "Not an object"},
        MachineInfoRow{"ExitStatus",
                       MachineInfoScript("printf out; exit 3"),
                       {},
                       "300",
                       0,
                       "",
                       9,
                       "script exited with status [3]"},
        MachineInfoRow{"TimeoutExpires",
                       MachineInfoScript("echo $$ > \"$ZVTEST_MI_PID\"; exec sleep 30"),
                       {},
                       "1",
                       0,
                       "",
                       9,
                       "timeout [1000] expired."},
        MachineInfoRow{"ZeroTimeoutWaits",
                       MachineInfoScript("sleep 1; printf late"),
                       {},
                       "0",
                       0,
                       "late",
                       0,
                       ""},
        MachineInfoRow{
            "OutputAtLimit", MachineInfoScript("printf 1234"), {}, "300", 4, "1234", 0, ""},
        MachineInfoRow{"OutputAboveLimit",
                       MachineInfoScript("printf 12345"),
                       {},
                       "300",
                       4,
                       "",
                       27,
                       "machine info output exceeds the limit of [4] bytes"}),
    [](const ::testing::TestParamInfo<MachineInfoRow>& info) {
        return std::string(info.param.name);
    });

TEST_F(AgentRequestTest, MachineInfoAnswerIsCompactJsonOfTheOutputText) {
    EXPECT_TRUE(handler->HandleGetMachineInfo(
        Request("GetMachineInfo", MachineInfoScript("printf '{\"a\":1}'"))));
    const auto answer = OneAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(R"({"machine_info":"{\"a\":1}","errorCode":0,"errorMessage":""})",
              answer->GetMessageData());
    // The temporary paths reach the shell as one quoted word each.
    const std::string tmp = (zvtest::ProcessAppData().path() / "tmp").string();
    const auto command = zvtest::LinesContaining("query machine_info with command [");
    ASSERT_EQ(1u, command.size());
    EXPECT_EQ(
        0u, command[0].text.find("query machine_info with command [sh '" + tmp + "/machine_info."))
        << command[0].text;
    EXPECT_NE(std::string::npos,
              command[0].text.find("' -json > '" + tmp + "/machine_info_output."))
        << command[0].text;
    EXPECT_EQ("']", command[0].text.substr(command[0].text.size() - 2));
}

// The output file is given to the program's user as root; a script that put
// a link in its place must not make that change land on what the link names.
TEST_F(AgentRequestTest, MachineInfoOwnerChangeLeavesWhatALinkNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    const std::string victim = folder.str("victim");
    zvtest::WriteFile(victim, "kept");
    ASSERT_EQ(0, ::chown(victim.c_str(), 65534, 65534));
    const std::string script =
        "out=$(readlink /proc/$$/fd/1); rm -f \"$out\"; ln -s '" + victim + "' \"$out\"";

    EXPECT_TRUE(
        handler->HandleGetMachineInfo(Request("GetMachineInfo", MachineInfoScript(script))));

    struct stat status {};
    ASSERT_EQ(0, ::lstat(victim.c_str(), &status));
    EXPECT_EQ(65534u, status.st_uid);
    EXPECT_EQ("kept", zvtest::ReadFile(victim));
    EXPECT_TRUE(zvtest::AnyLogContains("file not found ["));
}

TEST_F(AgentRequestTest, MachineInfoResponseRunsNothingAndIsNotAnswered) {
    const std::string ran = folder.str("ran");
    auto response = Response("GetMachineInfo");
    response->SetMessageData(MachineInfoScript("printf x > '" + ran + "'"));
    EXPECT_FALSE(handler->HandleGetMachineInfo(response));
    EXPECT_TRUE(handler->Sent().empty());
    EXPECT_FALSE(boost::filesystem::exists(ran));
    EXPECT_FALSE(zvtest::AnyLogContains("query machine_info with command ["));
}

}  // namespace
