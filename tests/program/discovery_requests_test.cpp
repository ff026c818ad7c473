// The discovery program started by the real agent from its manifest and
// driven by the loopback hub: its registration and the infrastructure
// messages, the package requests it hands to the package manager with one
// request at a time, the files of a transfer in the staging folder, and the
// senders the agent's router keeps away from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "core/errors/ErrorText.h"
#include "discovery_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

std::string NewId() {
    std::string id = zv::uuid::ToText(zv::uuid::Generate());
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return id;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

TEST(DiscoveryRegistry, TheRegistrationNamesTheFoldersAndTheInfrastructureMessagesAreServed) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    const std::string config =
        agent.Plugins() + "/" + kDiscoveryId + "/" + kDiscoveryFileName + ".cfg";
    zvtest::WriteFile(config,
                      "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version><logging>"
                      "<Enable>1</Enable><Level>INFO</Level><Options>1</Options></logging>"
                      "</configuration>\n");
    agent.Start("<pkg_distro>ubuntu</pkg_distro>");
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    const std::string log = agent.Log();
    EXPECT_EQ(1u, LinesWith(log, "directories: plugins [" + agent.Plugins() + "], staging [" +
                                     agent.Staging() + "]")
                      .size())
        << log;
    EXPECT_EQ(1u, LinesWith(log, "packaging override [pkg_distro] = [ubuntu]").size()) << log;

    // Types are looked up as written: the lower-case ping is nobody's.
    const struct {
        const char* type;
        const char* status;
        const char* data;
    } asks[] = {
        {"infraping", "ErrorProcessingRequest", nullptr},
        {"CollectPluginDiagnostics", "ValidResponse", "{}"},
    };
    for (const auto& ask : asks) {
        SCOPED_TRACE(ask.type);
        const zv::rjson answer = agent.Ask(ask.type, "", "RecipientId=Discovery");
        ASSERT_TRUE(answer.has("ResponseTo")) << agent.Diagnostics();
        EXPECT_EQ(ask.status, MessageText(answer, "ResponseStatus"));
        if (ask.data != nullptr) {
            EXPECT_EQ(ask.data, MessageText(answer, "MessageData"));
        }
    }

    // The level message makes it read its configuration file again.
    const zv::rjson level =
        agent.Ask("SetLogLevel", R"({"pluginId":"Discovery","logLevel":"VERBOSE"})");
    ASSERT_TRUE(level.has("ResponseTo")) << TaskLines(agent.hub);
    EXPECT_EQ("ValidResponse", MessageText(level, "ResponseStatus"))
        << MessageText(level, "MessageData");
    EXPECT_TRUE(agent.WaitLog(
        "log level message was received [SetLogLevel], config processing result flag [1]"))
        << agent.Log();
    EXPECT_NE(std::string::npos, zvtest::ReadFile(config).find("<Level>VERBOSE</Level>"));

    // The shut-down notice at the agent's stop is logged; the process ends
    // through the agent's shut-down.
    StopAgent(*agent.run);
    EXPECT_EQ(1u,
              LinesWith(agent.Log(), "shutdown message was received [infraShutdownPlugin]").size())
        << agent.Log();
}

TEST(DiscoveryPackageRequests, EachRequestGetsOneAnswerWithTheManagersReplyOrItsFailure) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    const struct {
        const char* type;
        const char* data;
        const char* status;
        // The answer's data holds this; "<id>" stands for the request's id.
        std::string part;
    } cases[] = {
        {"EvaluateApplicability", R"({"rules":[{"id":"demo","uniqueId":"u1"}]})", "ValidResponse",
         R"("uniqueId":"u1")"},
        {"DetectPlugins", R"({"plugins":[{"id":"demo","version":"1.0"}]})", "ValidResponse",
         R"("state":"notinstalled")"},
        {"EvaluateApplicability", R"({"rules":[1]})", "ErrorProcessingRequest",
         R"({"ErrorContext":"jsonParsingFailure","Result":"A json parsing error occurred. )"
         R"(Not an object","transactionId":"<id>"})"},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.data);
        std::string id;
        const zv::rjson answer = agent.Ask(c.type, c.data, "", &id);
        ASSERT_TRUE(answer.has("ResponseTo")) << agent.Diagnostics();
        EXPECT_EQ(c.status, MessageText(answer, "ResponseStatus"));
        std::string part = c.part;
        const auto mark = part.find("<id>");
        if (mark != std::string::npos) part.replace(mark, 4, id);
        EXPECT_NE(std::string::npos, MessageText(answer, "MessageData").find(part))
            << MessageText(answer, "MessageData");
        ids.push_back(id);
    }
    // A round trip later no request has had a second answer.
    ASSERT_TRUE(
        agent.Ask("CollectPluginDiagnostics", "", "RecipientId=Discovery").has("ResponseTo"));
    for (const auto& id : ids) EXPECT_EQ(1u, agent.AnswersTo(id).size()) << id;
    StopAgent(*agent.run);
}

TEST(DiscoveryPackageRequests, ASecondRequestWhileOneRunsIsRefusedOnceAndAResendIsIgnored) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    // The detection program of the first request runs until it is let go.
    zvtest::TempFolder work("zv-e2e-disc");
    const std::string started = work.str("started");
    const std::string release = work.str("release");
    const std::string script = work.str("detect.sh");
    zvtest::WriteFile(script, "#!/bin/sh\n: > " + started + "\nwhile [ ! -e " + release +
                                  " ]; do sleep 0.05; done\nexit 0\n");
    ::chmod(script.c_str(), 0755);
    ::chmod(work.str().c_str(), 0755);
    const std::string detect =
        R"({"plugins":[{"id":"slow","version":"1.0","detectionRules":[{"$type":"execute",)"
        R"("osType":"linux","osDistro":"any","cpu":"any","commandline":"","successCodes":"0",)"
        R"("executeWaitTimeInSeconds":60,"binary":")" +
        script + "\"}]}]}";
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    const std::string first = NewId();
    ASSERT_EQ(first, agent.Post("DetectPlugins", detect, "MessageId=" + first));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return boost::filesystem::exists(started); }, 30s))
        << agent.Diagnostics();

    std::string second;
    const zv::rjson refused = agent.Ask(
        "EvaluateApplicability", R"({"rules":[{"id":"demo","uniqueId":"u1"}]})", "", &second);
    ASSERT_TRUE(refused.has("ResponseTo")) << agent.Diagnostics();
    EXPECT_EQ("ErrorProcessingRequest", MessageText(refused, "ResponseStatus"));
    const std::string data = MessageText(refused, "MessageData");
    const std::string head =
        "{\"ErrorContext\":\"operationInProgress\",\"Result\":\"ywException caught: Error "
        "[0x652], [The request with message id '" +
        second +
        "' of type 'EvaluateApplicability' failed because another operation is pending. The "
        "pending operation has message id '" +
        first + "', type DetectPlugins], File: ";
    EXPECT_EQ(0u, data.rfind(head, 0)) << data;
    const std::string tail = "\",\"transactionId\":\"" + second + "\"}";
    ASSERT_GT(data.size(), tail.size());
    EXPECT_EQ(tail, data.substr(data.size() - tail.size())) << data;

    // The pending request again, its id in other letters.
    ASSERT_EQ(Upper(first), agent.Post("DetectPlugins", detect, "MessageId=" + Upper(first)));
    EXPECT_TRUE(agent.WaitLog("was resent while pending, ignoring second invocation."))
        << agent.Log();

    zvtest::WriteFile(release, "");
    std::size_t at = 0;
    const zv::rjson done = ResponseTo(agent.hub, first, at);
    ASSERT_TRUE(done.has("ResponseTo")) << agent.Diagnostics();
    EXPECT_EQ("ValidResponse", MessageText(done, "ResponseStatus"));
    EXPECT_NE(std::string::npos, MessageText(done, "MessageData").find(R"("id":"slow")"))
        << MessageText(done, "MessageData");

    ASSERT_TRUE(
        agent.Ask("CollectPluginDiagnostics", "", "RecipientId=Discovery").has("ResponseTo"));
    EXPECT_EQ(1u, agent.AnswersTo(first).size()) << TaskLines(agent.hub);
    EXPECT_EQ(0u, agent.AnswersTo(Upper(first)).size()) << TaskLines(agent.hub);
    EXPECT_EQ(1u, agent.AnswersTo(second).size()) << TaskLines(agent.hub);
    StopAgent(*agent.run);
}

TEST(DiscoveryTransmit, FilesAreMovedIntoTheStagingFolderWhichIsMadeOnlyWhenFilesCome) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    zvtest::TempFolder work("zv-e2e-files");
    const std::string alpha = work.str("alpha.bin");
    const std::string beta = work.str("beta.bin");
    zvtest::WriteFile(alpha, "alpha bytes");
    zvtest::WriteFile(beta, std::string(70000, 'b'));
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    const zv::rjson moved =
        agent.Ask("TransmitPlugin", "", "Attachment=" + alpha + " Attachment2=" + beta);
    ASSERT_TRUE(moved.has("ResponseTo")) << agent.Diagnostics();
    EXPECT_EQ("ValidResponse", MessageText(moved, "ResponseStatus"));
    EXPECT_TRUE(!moved.has("MessageData") || MessageText(moved, "MessageData").empty());
    EXPECT_EQ("alpha bytes", zvtest::ReadFile(agent.Staging() + "/alpha.bin"));
    EXPECT_EQ(std::string(70000, 'b'), zvtest::ReadFile(agent.Staging() + "/beta.bin"));
    EXPECT_EQ(2u, LinesWith(agent.Log(), "moved file [").size()) << agent.Log();

    // Without files nothing is made.
    boost::filesystem::remove_all(agent.Staging());
    const zv::rjson none = agent.Ask("TransmitPlugin", "");
    ASSERT_TRUE(none.has("ResponseTo")) << agent.Diagnostics();
    EXPECT_EQ("ValidResponse", MessageText(none, "ResponseStatus"));
    EXPECT_FALSE(boost::filesystem::exists(agent.Staging()));

    // A file in the folder's place: neither a transfer nor an installation
    // can store what they carry, and the manager is not asked.
    zvtest::WriteFile(agent.Staging(), "in the way");
    const zv::rjson failed = agent.Ask("TransmitPlugin", "", "Attachment=" + alpha);
    ASSERT_TRUE(failed.has("ResponseTo")) << agent.Diagnostics();
    EXPECT_EQ("ErrorProcessingRequest", MessageText(failed, "ResponseStatus"));
    EXPECT_TRUE(
        agent.WaitLog("Failed to create files directory [" + agent.Staging() + "], error ["))
        << agent.Log();

    std::string id;
    const zv::rjson install =
        agent.Ask("InstallPlugins", R"({"plugins":[{"id":"demo","version":"1.0"}]})",
                  "Attachment=" + alpha, &id);
    ASSERT_TRUE(install.has("ResponseTo")) << agent.Diagnostics();
    EXPECT_EQ("ErrorProcessingRequest", MessageText(install, "ResponseStatus"));
    EXPECT_EQ(
        "{\"ErrorContext\":\"generalFailure\",\"Result\":\"Failed to store the attached files in "
        "the staging directory [" +
            agent.Staging() + "].\",\"transactionId\":\"" + id + "\"}",
        MessageText(install, "MessageData"));
    EXPECT_TRUE(LinesWith(agent.Log(), "called for InstallPlugins").empty()) << agent.Log();
    ASSERT_TRUE(
        agent.Ask("CollectPluginDiagnostics", "", "RecipientId=Discovery").has("ResponseTo"));
    EXPECT_EQ(1u, agent.AnswersTo(id).size()) << TaskLines(agent.hub);
    StopAgent(*agent.run);
}

TEST(DiscoverySenders, APluginsPackageRequestAndTheServersRegistrationNeverReachTheHandlers) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    zvtest::TempFolder records("zv-e2e-prober");
    InstallProbe(agent.folder, "Prober", "prober", records.str(), "");
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    std::string id;
    const zv::rjson refusal = ProbeAsk(records.str(), "Prober", "InstallPlugins",
                                       R"({"plugins":[]})", "RecipientId=Discovery", &id);
    ASSERT_TRUE(refusal.has("ResponseTo")) << agent.folder.Log();
    EXPECT_EQ("ErrorProcessingRequest", MessageText(refusal, "ResponseStatus"));
    EXPECT_EQ(
        "{\"errorCode\":13,\"errorMessage\":\"Message type [InstallPlugins] is not allowed "
        "from plugin [Prober]\"}",
        MessageText(refusal, "MessageData"));

    // The server's registration for it is the client library's to refuse.
    // Once the agent is registered with the server, a discovery plug-in that
    // registered before is registered again with the server's device ID.
    ASSERT_FALSE(agent.hub.WaitForLine(std::string("task-register ") + kAgentId, 30s).empty());
    ASSERT_TRUE(agent.WaitLog("key=[_ams_deviceID], value=[SRVA]")) << agent.Log();
    const std::size_t registrations = LinesWith(agent.Log(), "directories: plugins [").size();
    agent.hub.Send(
        "agent-message - MessageType=infraRegisterPlugin RecipientId=Discovery "
        "TargetEndpointId=" +
        std::string(kAgentId) + " MessageData=" +
        HexPayload(R"({"_dir_plugins":"/x","_dir_staging":"/y"})") + " Timeout_ms=20000");
    EXPECT_TRUE(agent.WaitLog("message type [infraRegisterPlugin] is not accepted from the agent"))
        << agent.Log();

    ASSERT_TRUE(
        agent.Ask("CollectPluginDiagnostics", "", "RecipientId=Discovery").has("ResponseTo"));
    const std::string log = agent.Log();
    EXPECT_EQ(std::string::npos, log.find(id)) << log;
    EXPECT_TRUE(LinesWith(log, "called for InstallPlugins").empty()) << log;
    const auto folders = LinesWith(log, "directories: plugins [");
    ASSERT_EQ(registrations, folders.size()) << log;
    for (const auto& line : folders) {
        EXPECT_NE(std::string::npos, line.find("staging [" + agent.Staging() + "]")) << line;
    }
    StopAgent(*agent.run);
}

}  // namespace
