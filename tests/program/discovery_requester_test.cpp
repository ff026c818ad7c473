// Package requests that would stop, replace or remove the discovery program
// itself, or hand its folder to another package, served by the program
// under the real agent on the loopback hub: each is refused with a result
// that says why and reaches the hub, the program's files stay, and the
// program answers the next request.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>

#include "discovery_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// The final report of the installation request to the server; an empty
// object when none came within the wait.
zv::rjson FinalResult(DiscoveryAgent& agent, const std::string& id) {
    zv::rjson found = zv::rjson::object();
    zvtest::WaitUntil(
        [&] {
            agent.hub.Drain(50ms);
            for (const auto& message : agent.MessagesOfType("PluginsInstallationComplete")) {
                const auto data = zv::rjson::parse(MessageText(message, "MessageData"));
                if (data.is_object() && data.has("transactionId") &&
                    data.at("transactionId").to_string() == id) {
                    found = data;
                    return true;
                }
            }
            return false;
        },
        120s);
    return found;
}

TEST(DiscoveryRequester, ItsReplacementItsRemovalAndAPackageInItsFolderAreRefusedAndReported) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    zvtest::TempFolder selfWork("zv-e2e-self");
    zvtest::TempFolder fakeWork("zv-e2e-fake");
    // Both correctly signed: the test plug-in in the discovery program's
    // folder, once as "Discovery" itself and once as "Fake".
    const DemoPackage self =
        MakeDemoPackage(agent.signer, selfWork.str(), kDiscoveryId, kDiscoveryId, "");
    const DemoPackage fake =
        MakeDemoPackage(agent.signer, fakeWork.str(), "Fake", kDiscoveryId, "");
    const std::string program = agent.Plugins() + "/" + kDiscoveryId + "/" + kDiscoveryFileName;
    const auto programSize = boost::filesystem::file_size(program);
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    const std::string folderTaken = "The path [" + agent.Plugins() + "/" + kDiscoveryId +
                                    "] belongs to the installed plugin [Discovery].";
    const struct {
        const char* name;
        const char* type;
        std::string data;
        std::string attachment;
        // In the final result: the request's own answer for an
        // uninstallation, the report to the server for an installation.
        std::string result;
    } rows[] = {
        {"its upgrade", "UpgradePlugin", "{\"plugins\":[" + self.package + "]}", self.archive,
         "\"id\":\"Discovery\",\"installationResult\":\"failed\""
         ",\"name\":\"Discovery\",\"reason\":\"pluginInstallationFailed\",\"resultDescription\":"
         "\"The plugin [Discovery] carries out this request and cannot replace itself; nothing "
         "was installed.\""},
        {"a package in its folder", "InstallPlugins", "{\"plugins\":[" + fake.package + "]}",
         fake.archive,
         "\"id\":\"Fake\",\"installationResult\":\"failed\",\"name\":\"Fake\","
         "\"reason\":\"pluginInstallationFailed\",\"resultDescription\":\"" +
             folderTaken + "\""},
        {"its removal", "UninstallPlugins", R"({"plugins":[{"id":"Discovery"}]})", "",
         R"([{"id":"Discovery","resultDescription":"The plugin [Discovery] carries out this )"
         R"(request and cannot uninstall itself.","uninstallResult":"failed"}])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string id;
        const zv::rjson answer = agent.Ask(
            row.type, row.data, row.attachment.empty() ? "" : "Attachment=" + row.attachment, &id);
        ASSERT_TRUE(answer.has("ResponseTo")) << agent.Diagnostics();
        EXPECT_EQ("ValidResponse", MessageText(answer, "ResponseStatus"));
        std::string result = MessageText(answer, "MessageData");
        if (row.attachment.empty()) {
            EXPECT_EQ(row.result, result);
        } else {
            EXPECT_EQ("{\"transactionId\":\"" + id + "\"}", result);
            const zv::rjson report = FinalResult(agent, id);
            ASSERT_TRUE(report.has("Result")) << agent.Diagnostics() << agent.folder.Log();
            result = report.at("Result").to_string();
            EXPECT_NE(std::string::npos, result.find(row.result)) << result;
        }

        // Still in place, and still answering.
        EXPECT_EQ(programSize, boost::filesystem::file_size(program));
        const zv::rjson detected =
            agent.Ask("DetectPlugins", R"({"plugins":[{"id":"Discovery"}]})");
        ASSERT_TRUE(detected.has("ResponseTo")) << agent.Diagnostics();
        EXPECT_EQ("ValidResponse", MessageText(detected, "ResponseStatus"))
            << MessageText(detected, "MessageData");
        EXPECT_NE(std::string::npos,
                  MessageText(detected, "MessageData").find(R"("state":"installed")"))
            << MessageText(detected, "MessageData");
    }
    EXPECT_FALSE(boost::filesystem::exists(agent.Plugins() + "/Fake.Agent.plugin"));
    StopAgent(*agent.run);
}

}  // namespace
