#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/manager/agentpluginmanager.h"
#include "Agent.PluginManager.lib/tests/install_request_support.h"
#include "evaluation_host_facts.h"
#include "log_capture.h"

namespace {

using ywInstallTest::InstallFolders;
using ywInstallTest::Value;
using ywPluginManager::agentpluginmanager;
using ywPluginManager::IAgentPluginManager;
using ywPluginManager::MessageTransaction;
using ywPluginManager::ResponseObject;

using InstallOperation = IAgentPluginManager::result_t (agentpluginmanager::*)(MessageTransaction&);

struct NamedOperation {
    const char* name;
    InstallOperation operation;
};

const std::vector<NamedOperation>& InstallOperations() {
    static const std::vector<NamedOperation> operations = {
        {"installplugins", &agentpluginmanager::installplugins},
        {"reinstallplugins", &agentpluginmanager::reinstallplugins},
        {"upgradeplugin", &agentpluginmanager::upgradeplugin},
    };
    return operations;
}

ResponseObject ManagerEntry(const std::vector<std::pair<std::string, std::string>>& values) {
    ResponseObject entry;
    for (const auto& value : values) entry.set(value.first, value.second);
    return entry;
}

class ManagerInstall : public ::testing::Test {
protected:
    // Rules are judged against a made-up host.
    ywPluginManagerTest::EvaluationHost host;
    agentpluginmanager manager;
};

TEST_F(ManagerInstall, AnEmptyRequestIsStillAnsweredAndCompleted) {
    for (const auto& named : InstallOperations()) {
        SCOPED_TRACE(named.name);
        InstallFolders folders;
        MessageTransaction transaction = folders.Transaction({});
        const auto result = (manager.*named.operation)(transaction);
        EXPECT_TRUE(result.succeeded);
        EXPECT_EQ(result.replyJson, "[]");
        EXPECT_TRUE(transaction.responded);
        EXPECT_EQ(folders.listener.calls(),
                  (std::vector<std::string>{"InstallationStarted m1 m1",
                                            "InstallationCompleteNotifyAgent m1",
                                            "InstallationComplete m1 m1 []"}));
    }
}

TEST_F(ManagerInstall, ARequestThatCannotBeParsedFailsBeforeAnyListenerCall) {
    for (const std::string& json :
         {std::string("{}"), std::string(R"({"plugins":{}})"), std::string("not json")}) {
        for (const auto& named : InstallOperations()) {
            SCOPED_TRACE(std::string(named.name) + " " + json);
            InstallFolders folders;
            MessageTransaction transaction = folders.Transaction({});
            transaction.requestJson = json;
            EXPECT_ANY_THROW((manager.*named.operation)(transaction));
            EXPECT_FALSE(transaction.responded);
            EXPECT_TRUE(folders.listener.calls().empty());
        }
    }
}

TEST_F(ManagerInstall, AnInstalledPluginIsStoppedThenPingedAfterTheAgentWasTold) {
    for (const auto& named : InstallOperations()) {
        SCOPED_TRACE(named.name);
        InstallFolders folders;
        folders.Installed("demo", "1.0");
        MessageTransaction transaction =
            folders.Transaction({folders.Package("demo", "plugin", 0)});
        const auto result = (manager.*named.operation)(transaction);
        ASSERT_TRUE(result.succeeded);
        EXPECT_EQ(
            folders.listener.calls(),
            (std::vector<std::string>{"InstallationStarted m1 m1", "TerminatePlugin demo m1",
                                      "InstallationCompleteNotifyAgent m1", "PingPlugin demo m1",
                                      "InstallationComplete m1 m1 " + result.replyJson}));
        const bool again = std::string(named.name) == "reinstallplugins";
        EXPECT_NE(result.replyJson.find(
                      again ? "\"resultDescription\":\"The installation was successful.\""
                            : "\"resultDescription\":\"The plugin: DEMO is already installed. "
                              "The plugin is installed.\""),
                  std::string::npos)
            << result.replyJson;
        // The caller's transaction gets no entries; the reply is the copy's.
        EXPECT_TRUE(transaction.results.empty());
    }
}

TEST_F(ManagerInstall, InstalledDependentsOfARequestedPluginAreStoppedFirstAndPingedLast) {
    InstallFolders folders;
    folders.Installed("lib", "1.0");
    folders.Installed("app", "1.0", R"(,"dependencies":[{"id":"lib"}])");
    folders.Installed("other", "1.0");
    MessageTransaction transaction =
        folders.Transaction({folders.Package("lib", "plugin", 0, {}, "", "2.0")});
    const auto result = manager.installplugins(transaction);
    EXPECT_EQ(folders.listener.calls(),
              (std::vector<std::string>{
                  "InstallationStarted m1 m1", "TerminatePlugin app m1", "TerminatePlugin lib m1",
                  "InstallationCompleteNotifyAgent m1", "PingPlugin lib m1", "PingPlugin app m1",
                  "InstallationComplete m1 m1 " + result.replyJson}));
}

TEST_F(ManagerInstall, FreshlyInstalledPluginsArePingedAndAFailedPingFailsTheirEntry) {
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        InstallFolders folders;
        folders.listener.pingAnswer = answer;
        MessageTransaction transaction = folders.Transaction({});
        const ResponseObject fresh = ManagerEntry({{"id", "a"},
                                                   {"version", "1.0"},
                                                   {"installationResult", "success"},
                                                   {"reason", "success"},
                                                   {"resultDescription", "ok"},
                                                   {"timeOfAttempt", "2024-03-05T14:07:09"},
                                                   {"pingStatus", "tobedone"}});
        transaction.addResponse(fresh);
        transaction.addResponse(ManagerEntry(
            {{"id", "b"}, {"installationResult", "failed"}, {"pingStatus", "tobedone"}}));
        transaction.addResponse(ManagerEntry({{"id", "c"}, {"installationResult", "success"}}));
        transaction.addResponse(ManagerEntry(
            {{"id", "d"}, {"installationResult", "success"}, {"pingStatus", "later"}}));
        transaction.addResponse(ManagerEntry(
            {{"id", ""}, {"installationResult", "success"}, {"pingStatus", "tobedone"}}));
        transaction.addResponse(
            ManagerEntry({{"installationResult", "success"}, {"pingStatus", "tobedone"}}));
        transaction.resultJson = "stale";

        std::set<utf_string> handled;
        manager.pingInstalledPlugins(transaction, handled);

        EXPECT_EQ(folders.listener.calls(), std::vector<std::string>{"PingPlugin a m1"});
        EXPECT_EQ(handled, (std::set<utf_string>{"a", "b"}));
        EXPECT_TRUE(transaction.resultJson.empty());
        ResponseObject expected = ManagerEntry({{"id", "a"},
                                                {"version", "1.0"},
                                                {"installationResult", "success"},
                                                {"reason", "success"},
                                                {"resultDescription", "ok"},
                                                {"timeOfAttempt", "2024-03-05T14:07:09"}});
        if (!answer) {
            expected.set("installationResult", "failed");
            expected.set("reason", "pluginPingFailed");
            expected.set("resultDescription",
                         "The plugin failed the ping test after installation.");
        }
        EXPECT_EQ(transaction.results[0].entries(), expected.entries());
        EXPECT_EQ(Value(transaction.results[1], "pingStatus"), "tobedone");
    }
}

TEST_F(ManagerInstall, WithoutAPingTheCachedReplyStays) {
    InstallFolders folders;
    MessageTransaction transaction = folders.Transaction({});
    transaction.addResponse(ManagerEntry({{"id", "c"}, {"installationResult", "success"}}));
    transaction.resultJson = "stale";
    std::set<utf_string> handled;
    manager.pingInstalledPlugins(transaction, handled);
    EXPECT_EQ(transaction.resultJson, "stale");
    EXPECT_TRUE(folders.listener.calls().empty());
}

TEST_F(ManagerInstall, FurtherPluginsArePingedInOrderUnlessHandledAndFailuresAreOnlyLogged) {
    InstallFolders folders;
    folders.listener.pingAnswer = false;
    MessageTransaction transaction = folders.Transaction({});
    transaction.addResponse(ManagerEntry({{"id", "x"}, {"installationResult", "success"}}));
    ywPluginManager::packagesequence_t plugins;
    for (const char* id : {"x", "a", "c"}) {
        auto item = std::make_shared<ywPluginManager::packageitem>();
        item->id = id;
        plugins.push_back(item);
    }
    const auto before = transaction.results[0].entries();
    manager.pingFurtherPlugins(transaction, plugins, {"a"});
    EXPECT_EQ(folders.listener.calls(),
              (std::vector<std::string>{"PingPlugin x m1", "PingPlugin c m1"}));
    EXPECT_EQ(transaction.results[0].entries(), before);
    EXPECT_TRUE(zvtest::AnyLogContains("Ping failed for 'x', but ignored for now."));
}

TEST_F(ManagerInstall, OnlyAnInstalledPluginIsAskedToTerminate) {
    InstallFolders folders;
    const MessageTransaction transaction = folders.Transaction({});
    auto demo = std::make_shared<ywPluginManager::packageitem>();
    demo->id = "demo";
    const ywPluginManager::packages_t installed{{"demo", demo}};
    manager.terminatePlugin("other", transaction, installed);
    manager.terminatePlugin("demo", transaction, installed);
    EXPECT_EQ(folders.listener.calls(), std::vector<std::string>{"TerminatePlugin demo m1"});
}

TEST_F(ManagerInstall, DetectionAndApplicabilityReplyWithoutListenerCalls) {
    InstallFolders folders;
    folders.Installed("demo", "1.0");
    MessageTransaction detect = folders.Transaction({folders.Package("demo", "plugin", 0)});
    const auto detected = manager.detectplugins(detect);
    EXPECT_TRUE(detected.succeeded);
    EXPECT_NE(detected.replyJson.find(R"("state":"installed")"), std::string::npos)
        << detected.replyJson;

    MessageTransaction evaluate = folders.Transaction({});
    evaluate.requestJson = R"({"rules":[{"id":"demo","uniqueId":"u1"}]})";
    const auto evaluated = manager.evaluateapplicability(evaluate);
    EXPECT_TRUE(evaluated.succeeded);
    EXPECT_NE(evaluated.replyJson.find(R"("uniqueId":"u1")"), std::string::npos)
        << evaluated.replyJson;

    EXPECT_TRUE(folders.listener.calls().empty());
    EXPECT_TRUE(detect.results.empty());
    EXPECT_FALSE(detect.responded);
}

}  // namespace
