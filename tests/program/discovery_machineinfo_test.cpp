// "GetMachineInfo" from the hub to the discovery program under the real
// agent: the script from the request's data or from an attachment named
// "machine_info" runs, its output is the answer; a missing script, a
// failing one and one past its time-out are error answers; every request
// gets one answer and leaves no temporary file behind.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "discovery_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

TEST(DiscoveryMachineInfo, TheScriptsOutputIsTheAnswerAndEveryFailureIsAnErrorAnswer) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    zvtest::TempFolder work("zv-e2e-info");
    const std::string printsA = "printf '{\"a\":1}'\n";
    boost::filesystem::create_directories(work.str("named"));
    boost::filesystem::create_directories(work.str("other"));
    zvtest::WriteFile(work.str("named/machine_info"), printsA);
    zvtest::WriteFile(work.str("other/xmachine_info"), printsA);
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    const std::string missing = "machine_info is missing or wrong in GetMachineInfo message";
    const struct {
        const char* name;
        std::string data;
        std::string extra;
        int code;
        std::string info;
        std::string message;
    } rows[] = {
        {"script in the data", ScriptData(printsA), "", 0, "{\"a\":1}", ""},
        {"CR LF line ends", ScriptData("printf '{\"a\":1}'\r\nexit 0\r\n"), "", 0, "{\"a\":1}", ""},
        {"attachment machine_info", "{}", "Attachment=" + work.str("named/machine_info"), 0,
         "{\"a\":1}", ""},
        {"attachment of another name", "{}", "Attachment=" + work.str("other/xmachine_info"), 9, "",
         missing},
        {"no script at all", "{}", "", 9, "", missing},
        {"script exits with 3", ScriptData("exit 3\n"), "", 9, "", "script exited with status [3]"},
        {"script past its time-out", ScriptData("exec sleep 5\n"), "Timeout=1", 9, "",
         "timeout [1000] expired."},
    };
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string id;
        // The server's requests carry their time-out.
        const std::string extra = std::string("RecipientId=Discovery") +
                                  (row.extra.find("Timeout=") == 0 ? "" : " Timeout=30") +
                                  (row.extra.empty() ? "" : " " + row.extra);
        const zv::rjson answer = agent.Ask("GetMachineInfo", row.data, extra, &id);
        ASSERT_TRUE(answer.has("ResponseTo")) << agent.Diagnostics();
        ids.push_back(id);
        const zv::rjson data = zv::rjson::parse(MessageText(answer, "MessageData"));
        ASSERT_TRUE(data.is_object()) << MessageText(answer, "MessageData");
        EXPECT_EQ(row.info, MessageText(data, "machine_info"));
        EXPECT_EQ(row.code, data.has("errorCode") ? data.at("errorCode").to_int32() : -1);
        EXPECT_EQ(row.message, MessageText(data, "errorMessage"));
        // The agent's copy of an attachment goes with the last copy of its
        // message, which may be a moment after the answer.
        std::vector<std::string> left;
        EXPECT_TRUE(zvtest::WaitUntil(
            [&] {
                left = MachineInfoFiles(agent.folder.Path("appdata"));
                return left.empty();
            },
            10s))
            << left.front();
    }
    // Late second answers would have come by now.
    agent.hub.Drain(1s);
    for (const auto& id : ids) EXPECT_EQ(1u, agent.AnswersTo(id).size()) << id;
    StopAgent(*agent.run);
}

// The program leaves its folder for "/" at start; the scripts still run in
// that folder, and in "/" once a package request has taken it away.
TEST(DiscoveryMachineInfo, TheScriptRunsInTheProgramsFolderOrInTheRootOnceItIsGone) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();
    const std::string programFolder =
        boost::filesystem::canonical(agent.Plugins() + "/" + kDiscoveryId).string();
    const std::string printsPwd = ScriptData("printf '{\"pwd\":\"%s\"}' \"$(pwd)\"\n");
    const struct {
        const char* name;
        bool removed;
        std::string pwd;
    } rows[] = {{"folder exists", false, programFolder}, {"folder removed", true, "/"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.removed) boost::filesystem::remove_all(programFolder);
        const zv::rjson answer =
            agent.Ask("GetMachineInfo", printsPwd, "RecipientId=Discovery Timeout=30");
        ASSERT_TRUE(answer.has("ResponseTo")) << agent.Diagnostics();
        const zv::rjson data = zv::rjson::parse(MessageText(answer, "MessageData"));
        ASSERT_TRUE(data.is_object()) << MessageText(answer, "MessageData");
        EXPECT_EQ(0, data.has("errorCode") ? data.at("errorCode").to_int32() : -1)
            << MessageText(data, "errorMessage");
        EXPECT_EQ("{\"pwd\":\"" + row.pwd + "\"}", MessageText(data, "machine_info"));
    }
    StopAgent(*agent.run);
}

}  // namespace
