// "GetMachineInfo": where the script comes from, how it is run, and the one
// answer every request gets, failures included, with nothing left in the
// temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Agent.Discovery.Plugin/Limits.h"
#include "Agent.Discovery.Plugin/ScratchFolder.h"
#include "Agent.Plugin.Client/Limits.h"
#include "Provision.Client.Lib/tests/environment_scope.h"
#include "core/errors/exceptions.h"
#include "core/text/codecs.h"
#include "core/text/rjson.h"
#include "handler_test_support.h"
#include "process_state.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

using discoverytest::AgentRequestTest;
using zv::agent::MessagePtr;
using zvtest::NoLiveProcess;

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

class MachineInfoTest : public AgentRequestTest {
protected:
    void TearDown() override {
        // A script the time-out or the stop ended leaves nothing it started
        // running.
        const std::string text = zvtest::ReadFile(m_files.str("pid"));
        if (!text.empty()) {
            const int pid = std::stoi(text);
            const bool ended = zvtest::WaitUntil([pid] { return NoLiveProcess(pid); });
            EXPECT_TRUE(ended) << "the script's process [" << pid << "] outlived the time-out";
            if (!ended) ::kill(pid, SIGKILL);
        }
        zvDiscovery::SetMachineInfoOutputLimitForTests(zvDiscovery::kMaxMachineInfoOutputBytes);
        ZorvikAgentPluginClientImpl::SetSentMessageLimitForTests(
            ZorvikAgentPluginClientImpl::kMaxSentMessageBytes);
        AgentRequestTest::TearDown();
    }

    // The handler's files anywhere below the temporary folder.
    static std::vector<std::string> MachineInfoTempFiles() {
        std::vector<std::string> names;
        const auto tmp = zvtest::ProcessAppData().path() / "tmp";
        for (const auto& entry : boost::filesystem::recursive_directory_iterator(tmp)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("machine_info", 0) == 0) names.push_back(entry.path().string());
        }
        return names;
    }

    zvtest::TempFolder m_files{"zvtest-mi"};
    // Where a script writes the pid of a process it leaves running.
    installtest::EnvironmentScope m_pidFile{"ZVTEST_MI_PID", m_files.str("pid")};
};

class MachineInfoAnswerTest : public MachineInfoTest,
                              public ::testing::WithParamInterface<MachineInfoRow> {};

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

// Whatever bytes the script prints, the answer is valid JSON: control
// characters escaped, each sequence that is not UTF-8 replaced by U+FFFD,
// valid UTF-8 unchanged.
TEST_F(MachineInfoTest, OutputThatIsNotUtf8BecomesReplacementCharacters) {
    EXPECT_TRUE(handler->HandleGetMachineInfo(Request(
        "GetMachineInfo", MachineInfoScript("printf 'A\\377\\376B\\001C\"D\\000E\\n\\303\\251'"))));
    const auto answer = OneAnswer();
    ASSERT_TRUE(answer);
    const std::string data = answer->GetMessageData();
    EXPECT_EQ(
        "{\"machine_info\":\"A\xEF\xBF\xBD\xEF\xBF\xBD"
        "B\\u0001C\\\"D\\u0000E\\n\xC3\xA9\",\"errorCode\":0,\"errorMessage\":\"\"}",
        data);
    rapidjson::Document strict;
    strict.Parse<rapidjson::kParseValidateEncodingFlag>(data.c_str(), data.size());
    EXPECT_FALSE(strict.HasParseError()) << rapidjson::GetParseError_En(strict.GetParseError());
}

// The answer is bounded as it will travel, escaped: an output of a hundred
// bytes that escapes to six hundred passes a bound of 256 bytes.
TEST_F(MachineInfoTest, AnAnswerPastWhatAMessageCarriesIsError27NamingTheLimit) {
    ZorvikAgentPluginClientImpl::SetSentMessageLimitForTests(256);
    const struct {
        const char* name;
        const char* script;
        int errorCode;
        std::string errorMessage;
    } rows[] = {
        {"plain", "head -c 150 /dev/zero | tr '\\000' a", 0, ""},
        {"escaped", "head -c 100 /dev/zero | tr '\\000' '\\001'", 27,
         "machine info answer exceeds the limit of [256] bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(handler->HandleGetMachineInfo(
            Request("GetMachineInfo", MachineInfoScript(row.script))));
        const zv::rjson data = zv::rjson::parse(TakeAnswer());
        EXPECT_EQ(row.errorCode, data.at("errorCode").to_int32());
        EXPECT_EQ(row.errorMessage, data.at("errorMessage").to_string());
        EXPECT_TRUE(MachineInfoTempFiles().empty());
    }
}

// An answer the transport refuses is followed by the error answer.
TEST_F(MachineInfoTest, AnAnswerThatCannotBeSentIsAnsweredWithAnError) {
    bool refused = false;
    handler->answer = [&refused](const MessagePtr&) {
        if (refused) return;
        refused = true;
        throw w32_exception("the XML text exceeds the limit of [10] bytes", 27);
    };
    EXPECT_TRUE(
        handler->HandleGetMachineInfo(Request("GetMachineInfo", MachineInfoScript("printf out"))));
    const auto sent = handler->Sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(kRequestId, sent[1]->GetResponseTo());
    const zv::rjson data = zv::rjson::parse(sent[1]->GetMessageData());
    EXPECT_EQ("", data.at("machine_info").to_string());
    EXPECT_EQ(27, data.at("errorCode").to_int32());
    EXPECT_EQ("machine info answer exceeds the limit of [" +
                  std::to_string(ZorvikAgentPluginClientImpl::kMaxSentMessageBytes) + "] bytes",
              data.at("errorMessage").to_string());
}

// The program's stop, or the agent's shut-down message, ends a running
// script with what it started; the request is answered before the shut-down
// message is done with, and nothing is left behind.
TEST_F(MachineInfoTest, AStopEndsTheScriptAndItsRequestIsAnswered) {
    const std::string script = "sleep 30 & echo $! > \"$ZVTEST_MI_PID\"; wait";
    const std::string stopped = "[/bin/sh] was ended: the program is stopping";
    for (const bool byMessage : {true, false}) {
        SCOPED_TRACE(byMessage ? "shut-down message" : "program stop");
        ::unlink(m_files.str("pid").c_str());
        shutdown.reset();
        handler = std::make_unique<discoverytest::RecordingHandler>(*plugin, manager,
                                                                    shutdown.GetHandle());
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(handler->ProcessMessage(Request("GetMachineInfo", MachineInfoScript(script))));
        // Taken on a thread of its own: the delivery is done at once.
        EXPECT_TRUE(handler->Sent().empty());
        const int pid = zvtest::WaitForPid(m_files.str("pid"));
        ASSERT_GT(pid, 0);
        if (byMessage) {
            EXPECT_TRUE(handler->ProcessMessage(Incoming("infraShutdownPlugin",
                                                         "00000000-0000-0000-0000-000000000000",
                                                         R"({"timeout":"20000"})")));
        } else {
            shutdown.set();
            zvtest::WaitUntil([&] { return !handler->Sent().empty(); });
        }
        const auto sent = handler->Sent();
        ASSERT_EQ(1u, sent.size());
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        const zv::rjson data = zv::rjson::parse(sent[0]->GetMessageData());
        EXPECT_EQ(125, data.at("errorCode").to_int32());
        EXPECT_EQ(stopped, data.at("errorMessage").to_string());
        EXPECT_TRUE(zvtest::WaitUntil([pid] { return NoLiveProcess(pid); }));
        EXPECT_TRUE(MachineInfoTempFiles().empty());
    }
}

// A run that was killed cannot remove its files; the next start does.
TEST(MachineInfoScratchFolder, TheSweepRemovesWhatAnEarlierRunLeft) {
    zvtest::ProcessAppData();
    const boost::filesystem::path folder = zvDiscovery::ScratchFolder();
    EXPECT_EQ(folder, zvtest::ProcessAppData().path() / "tmp" / "Discovery");
    zvtest::WriteFile((folder / "machine_info.left").string(), "x");
    boost::filesystem::create_directories(folder / "sub" / "deeper");
    zvDiscovery::SweepScratchFolder();
    EXPECT_TRUE(boost::filesystem::is_directory(folder));
    EXPECT_TRUE(boost::filesystem::is_empty(folder));
}

TEST_F(AgentRequestTest, MachineInfoAnswerIsCompactJsonOfTheOutputText) {
    EXPECT_TRUE(handler->HandleGetMachineInfo(
        Request("GetMachineInfo", MachineInfoScript("printf '{\"a\":1}'"))));
    const auto answer = OneAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(R"({"machine_info":"{\"a\":1}","errorCode":0,"errorMessage":""})",
              answer->GetMessageData());
    // The temporary paths, in the program's own folder, reach the shell as
    // one quoted word each.
    const std::string tmp = (zvtest::ProcessAppData().path() / "tmp" / "Discovery").string();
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
