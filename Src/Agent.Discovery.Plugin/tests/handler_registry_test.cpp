// The registry of message types and the infrastructure messages: which
// handler a type reaches (letter case counting), the registration message
// with the directories and packaging overrides, and the ping-style reply.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem/operations.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "Provision.Client.Lib/base/AgentDistro.h"
#include "handler_test_support.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace discoverytest {
namespace {

constexpr const char* kRegistryId = "7e1d0c2b-3333-4000-8000-0000000000e1";
constexpr const char* kRegistryOtherId = "7e1d0c2b-4444-4000-8000-0000000000e2";

using RegistryTest = HandlerTest;

TEST_F(RegistryTest, EachTypeReachesItsOwnHandlerOnly) {
    struct Row {
        const char* type;
        bool response;
        bool result;
        const char* operation;  // the manager call, or null
        int answers;            // messages sent
    };
    const Row rows[] = {
        {"EvaluateApplicability", false, true, "evaluateapplicability", 1},
        {"DetectPlugins", false, true, "detectplugins", 1},
        {"UninstallPlugins", false, true, "uninstallplugins", 1},
        {"Reboot", false, true, "reboot", 1},
        {"InstallPlugins", false, true, "installplugins", 0},
        {"ReinstallPlugins", false, true, "reinstallplugins", 0},
        {"UpgradePlugin", false, true, "upgradeplugin", 0},
        {"TransmitPlugin", false, true, nullptr, 1},
        {"CollectPluginDiagnostics", false, true, nullptr, 1},
        {"GetMachineInfo", false, true, nullptr, 1},
        {"AgentUpgrade", false, true, nullptr, 1},
        {"AgentRestart", false, true, nullptr, 1},
        // No package tool on the PATH: the agent's package is not installed.
        {"UninstallAgent", false, true, nullptr, 1},
        {"SetLogLevel", false, true, nullptr, 0},
        {"infraShutdownPlugin", false, true, nullptr, 0},
        {"infraPing", false, false, nullptr, 0},
        {"infraPing", true, true, nullptr, 0},
        // The completion handlers take answers only.
        {"PluginsInstallationComplete", false, false, nullptr, 0},
        {"KillPlugin", false, false, nullptr, 0},
        {"ShutdownAllPlugins", false, false, nullptr, 0},
        {"SetLogLevel", true, false, nullptr, 0},
        {"infraShutdownPlugin", true, false, nullptr, 0},
        {"Reboot", true, false, nullptr, 0},
        {"TransmitPlugin", true, false, nullptr, 0},
        {"InstallPlugins", true, false, nullptr, 0},
        // Types compare byte for byte.
        {"infraping", false, false, nullptr, 0},
        {"detectplugins", false, false, nullptr, 0},
        {"INFRAREGISTERPLUGIN", false, false, nullptr, 0},
        {"AgentInstall", false, false, nullptr, 0},
    };
    // The agent's own requests name a program that is not the agent's, and
    // are refused.
    const std::map<std::string, std::string> requestData{
        {"AgentUpgrade", R"({"AgentPath":"/nonexistent/zviagent","InstallerFileName":"x.deb"})"},
        {"AgentRestart", R"({"AgentPath":"/nonexistent/zviagent"})"},
    };
    const zvtest::TempFolder emptyPath("discovery-no-tools");
    const char* const path = ::getenv("PATH");
    const std::string savedPath = path ? path : "";
    ::setenv("PATH", emptyPath.str().c_str(), 1);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.type) + (row.response ? " response" : " request"));
        const std::size_t calls = manager.Calls().size();
        const std::size_t sent = handler->Sent().size();
        std::map<std::string, std::string> properties;
        if (row.response) properties["ResponseTo"] = kRegistryOtherId;
        const auto data = requestData.find(row.type);
        const std::string text = row.response                ? ""
                                 : data == requestData.end() ? "{}"
                                                             : data->second;
        EXPECT_EQ(row.result,
                  handler->ProcessMessage(Incoming(row.type, kRegistryId, text, properties)));
        const auto made = manager.Calls();
        if (row.operation) {
            ASSERT_EQ(calls + 1, made.size());
            EXPECT_EQ(row.operation, made.back());
        } else {
            EXPECT_EQ(calls, made.size());
        }
        // "GetMachineInfo" is answered from a thread of its own.
        zvtest::WaitUntil([&] { return handler->Sent().size() >= sent + row.answers; });
        EXPECT_EQ(sent + row.answers, handler->Sent().size());
    }
    ::setenv("PATH", savedPath.c_str(), 1);
}

TEST_F(RegistryTest, InfrastructureRequestsAnswerAndLogAsTheAgentExpects) {
    EXPECT_TRUE(handler->ProcessMessage(Incoming("CollectPluginDiagnostics", kRegistryId, "x")));
    ASSERT_EQ(1u, handler->Sent().size());
    const auto diagnostics = handler->Sent()[0];
    EXPECT_EQ(kRegistryId, diagnostics->GetResponseTo());
    EXPECT_EQ(zv::agent::ValidResponse, diagnostics->GetResponseStatus());
    EXPECT_EQ("{}", diagnostics->GetMessageData());

    EXPECT_TRUE(handler->ProcessMessage(Incoming("infraShutdownPlugin", kRegistryId, "bye")));
    EXPECT_TRUE(zvtest::AnyLogContains(
        "shutdown message was received [infraShutdownPlugin], message data [bye]"));
    EXPECT_TRUE(handler->ProcessMessage(Incoming("SetLogLevel", kRegistryId, "Debug")));
    EXPECT_EQ(1u, zvtest::LinesContaining("log level message was received [SetLogLevel], config "
                                          "processing result flag [")
                      .size());
    EXPECT_EQ(1u, handler->Sent().size());
}

TEST_F(RegistryTest, RegistrationStoresTheDirectoriesAndPackagingOverrides) {
    struct Row {
        const char* data;
        const char* error;  // null: no exception
        const char* plugins;
        const char* staging;
        bool distroReplaced;
    };
    const Row rows[] = {
        {R"({"_dir_plugins":"/p","_dir_staging":"/s","pkg_distro":"ubuntu",)"
         R"("pkg_osversion":"22.04","pkg_cpuarch":null})",
         nullptr, "/p", "/s", true},
        {"", "The document is empty.", "old-p", "old-s", false},
        {"[]", "Not an object", "old-p", "old-s", false},
        {R"({"_dir_plugins":5,"_dir_staging":"/s"})",
         "JSON value is not a string.  Cannot convert it to a string.", "old-p", "old-s", false},
        {"{}", "Key not found", "", "", false},
        {R"({"_dir_plugins":"/p","_dir_staging":"/s","pkg_distro":1,"pkg_osversion":null,)"
         R"("pkg_cpuarch":null})",
         "JSON value is not a string.  Cannot convert it to a string.", "/p", "/s", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data);
        {
            std::lock_guard<std::recursive_mutex> guard(handler->directoryLock);
            handler->pluginsDirectory = "old-p";
            handler->stagingDirectory = "old-s";
        }
        ProvisionClientLib::AgentDistro::SetInfo({{"pkg_distro", "before"}});
        zvtest::ClearLog();
        std::string error;
        try {
            EXPECT_FALSE(
                handler->ProcessMessage(Incoming("infraRegisterPlugin", kRegistryId, row.data)));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(row.error ? row.error : "", error);
        {
            std::lock_guard<std::recursive_mutex> guard(handler->directoryLock);
            EXPECT_EQ(row.plugins, handler->pluginsDirectory);
            EXPECT_EQ(row.staging, handler->stagingDirectory);
        }
        const auto distro = ProvisionClientLib::AgentDistro::GetInfo();
        if (row.distroReplaced) {
            EXPECT_EQ(1, handler->initialised.load());
            EXPECT_TRUE(zvtest::AnyLogContains("directories: plugins [/p], staging [/s]"));
            EXPECT_TRUE(zvtest::AnyLogContains("packaging override [pkg_distro] = [ubuntu]"));
            EXPECT_TRUE(zvtest::AnyLogContains("no packaging override for [pkg_cpuarch]"));
            EXPECT_EQ((ywAsyncRpcCommon::param_map_t{{"pkg_distro", "ubuntu"},
                                                     {"pkg_osversion", "22.04"}}),
                      distro);
        } else {
            EXPECT_EQ((ywAsyncRpcCommon::param_map_t{{"pkg_distro", "before"}}), distro);
        }
    }
}

TEST_F(RegistryTest, RegistrationPutsBackAPluginWhoseReplacementWasInterrupted) {
    // The program was killed while it replaced "demo": the old manifest and
    // folder are in the work folder, whose journal lists the renames, and
    // the new folder had been moved in.
    zvtest::TempFolder root("discovery-registry");
    const std::string plugins = root.str("plugins");
    const std::string work = plugins + "/.install-demo-1";
    boost::filesystem::create_directories(work + "/old-1/folder");
    boost::filesystem::create_directories(work + "/content");
    boost::filesystem::create_directories(plugins + "/demo");
    zvtest::WriteFile(work + "/old-1/manifest-0", R"({"id":"demo","version":"1.0"})");
    zvtest::WriteFile(work + "/old-1/folder/run", "version 1");
    zvtest::WriteFile(plugins + "/demo/run", "version 2");
    zvtest::WriteFile(work + "/content/demo.Agent.plugin", R"({"id":"demo","version":"2.0"})");
    std::string journal;
    for (const std::string& path :
         {plugins + "/demo.Agent.plugin", work + "/old-1/manifest-0", plugins + "/demo",
          work + "/old-1/folder", work + "/content/demo", plugins + "/demo",
          work + "/content/demo.Agent.plugin", plugins + "/demo.Agent.plugin"}) {
        journal += path + '\0';
    }
    zvtest::WriteFile(work + "/journal", journal);
    const std::string registration =
        R"({"_dir_plugins":")" + plugins + R"(","_dir_staging":")" + root.str("staging") +
        R"(","pkg_distro":null,"pkg_osversion":null,"pkg_cpuarch":null})";

    // Not while a package request is in progress: the work folder may be its.
    manager.script = [&](const std::string&, MessageTransaction&) -> IAgentPluginManager::result_t {
        handler->ProcessMessage(Incoming("infraRegisterPlugin", kRegistryOtherId, registration));
        EXPECT_TRUE(boost::filesystem::exists(work + "/journal"));
        EXPECT_FALSE(boost::filesystem::exists(plugins + "/demo.Agent.plugin"));
        return {"{}", true};
    };
    EXPECT_TRUE(handler->ProcessMessage(Incoming("DetectPlugins", kRegistryId, "{}")));
    ASSERT_EQ(std::vector<std::string>{"detectplugins"}, manager.Calls());

    handler->ProcessMessage(Incoming("infraRegisterPlugin", kRegistryId, registration));
    EXPECT_EQ(R"({"id":"demo","version":"1.0"})", zvtest::ReadFile(plugins + "/demo.Agent.plugin"));
    EXPECT_EQ("version 1", zvtest::ReadFile(plugins + "/demo/run"));
    EXPECT_FALSE(boost::filesystem::exists(work));
}

TEST_F(RegistryTest, PingStyleReplyCarriesTheVersionAndTheAddedProperties) {
    const std::string version = ZorvikAgentPluginClientImpl::TaskExecuter::instance()->GetVersion();
    struct Row {
        MessageHandler::addPropertiesFunc_t add;
        std::string json;
    };
    const Row rows[] = {
        {{}, R"({"version":")" + version + "\"}"},
        {[](ywAsyncRpcCommon::param_map_t& p) {
             p["VERSION"] = "9.9";
             p["status"] = "up";
         },
         R"({"status":"up","version":"9.9"})"},
    };
    for (const auto& row : rows) {
        const auto response =
            handler->SetPingResponseMessage(Incoming("UninstallAgent", kRegistryId), row.add);
        EXPECT_EQ(kRegistryId, response->GetResponseTo());
        EXPECT_EQ(row.json, response->GetMessageData());
    }
    EXPECT_TRUE(handler->Sent().empty());
}

}  // namespace
}  // namespace discoverytest
