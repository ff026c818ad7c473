// The plug-in's executer: its start without a configuration file, how it
// reads its configuration, the alive block and the waits of the main
// thread, and the communications facade's start.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <chrono>
#include <future>
#include <string>

#include "Agent.Plugin.Client/SyncClientQueueProcessor.h"
#include "AsyncRpcCommon/service/AliveMutex.h"
#include "core/errors/exceptions.h"
#include "core/threading/IThreadpool.h"
#include "plugin_test_support.h"

namespace {

using namespace pluginclienttest;
using ZorvikAgentPluginClientImpl::SyncClientQueueProcessor;

class TaskExecuterTest : public PluginTest {};

TEST_F(TaskExecuterTest, StartsWithDefaultsWithoutConfigurationFile) {
    ASSERT_FALSE(boost::filesystem::exists(Executer().GetConfigName()));
    Executer().Start();
    EXPECT_EQ(500, Executer().GetClientShortPoll_ms());
    EXPECT_EQ(5000, Executer().GetClientPoll_ms());
    EXPECT_FALSE(Executer().IsFipsMode());
    EXPECT_TRUE(Executer().GetScheduler().GetThreadpool().IsStarted());
    EXPECT_TRUE(SyncClientQueueProcessor::instance()->IsRunning());
    // No agent holds this block: the endpoint is stored, the open fails.
    EXPECT_THROW(Executer().SetupEndpoint("YWA1234", clientId, "", nullptr, nullptr),
                 w32_exception);
    EXPECT_EQ("GlobalYWA1234", Executer().GetMutexName());
}

TEST_F(TaskExecuterTest, ExecuterSectionReadsPollTimesAndFipsMode) {
    auto empty = Config({{"executer", "clientShortPoll_ms", ""}, {"executer", "FipsMode", "0"}});
    Executer().ProcessConfigXml(empty);
    EXPECT_EQ(500, Executer().GetClientShortPoll_ms());
    EXPECT_TRUE(zvtest::AnyLogContains("clientShortPoll_ms [], default value [500]"));

    auto negative =
        Config({{"executer", "clientPoll_ms", "-3000"}, {"executer", "FipsMode", "no"}});
    Executer().ProcessConfigXml(negative);
    EXPECT_EQ(3000, Executer().GetClientPoll_ms());
    EXPECT_TRUE(zvtest::AnyLogContains("clientPoll_ms [-3000], assigned value [-3000]"));

    // A text that is none of the six leaves the flag as it is.
    auto unknown = Config({{"executer", "FipsMode", "enabled"}});
    Executer().ProcessConfigXml(unknown);
    EXPECT_FALSE(Executer().IsFipsMode());

    // YES turns FIPS on; its provider needs a module this machine may lack.
    auto on = Config({{"executer", "FipsMode", "YES"}});
    try {
        Executer().ProcessConfigXml(on);
    } catch (...) {
    }
    EXPECT_TRUE(Executer().IsFipsMode());
}

TEST_F(TaskExecuterTest, UnreadableNumberStopsAfterTheKeysBeforeIt) {
    auto document = Config({{"executer", "clientPoll_ms", "2000"},
                            {"executer", "FipsMode", "false"},
                            {"scheduler", "min_threads", "abc"},
                            {"client_queue", "send_queue_timeout", "10"}});
    bool called = false;
    Executer().SetupProcessConfigXmlCallback(
        [&](ywAsyncRpcCommon::CMapXml&, const utf_string&) { called = true; });
    EXPECT_THROW(Executer().ProcessConfigXml(document), boost::bad_lexical_cast);
    EXPECT_EQ(2000, Executer().GetClientPoll_ms());
    EXPECT_EQ(3600.0, SyncClientQueueProcessor::instance()->GetSendQueueTimeout());
    EXPECT_FALSE(called);

    auto good = Config({{"client_queue", "send_queue_timeout", "10"}});
    utf_string root;
    Executer().SetupProcessConfigXmlCallback(
        [&](ywAsyncRpcCommon::CMapXml&, const utf_string& name) { root = name; });
    Executer().ProcessConfigXml(good);
    EXPECT_EQ(10.0, SyncClientQueueProcessor::instance()->GetSendQueueTimeout());
    EXPECT_EQ("configuration", root);
}

TEST_F(TaskExecuterTest, FipsPathsNeedBothArguments) {
    const struct {
        std::vector<std::string> args;
        bool fips;
    } rows[] = {{{"prog", "fipsmodulepath=/m", "fipscnf=/c"}, true},
                {{"prog", "FipsModulePath=/m"}, false},
                {{"prog", "fipsmodulepath=", "fipscnf=/c"}, false}};
    for (const auto& row : rows) {
        ywCore::CommandLineArgs args;
        args.ParseArguments(row.args, true);
        Executer().SetupFipsPaths(args);
        EXPECT_EQ(row.fips, Executer().IsFipsMode()) << row.args[1];
    }
    EXPECT_TRUE(zvtest::AnyLogContains(
        "Fips paths set; ModulesDirPath [/m], CnfFilePath [/c]; fips is enabled"));
    EXPECT_TRUE(zvtest::AnyLogContains("Fips paths not set, fips is disabled"));
}

TEST_F(TaskExecuterTest, WaitFollowsTheAliveBlockAndTheShutdownEvent) {
    EXPECT_EQ(34u, Executer().Wait(0));
    ywAsyncRpcCommon::AliveMutex agentAlive;
    agentAlive.Create("Global" + agentEndpoint, {{"SecureStringCertPassword", "hunter2-secret"}});
    Executer().Start();
    Executer().SetupEndpoint(agentEndpoint, clientId, "ipc_mq_v1", nullptr, nullptr);
    EXPECT_TRUE(zvtest::AnyLogContains("mutex name [Global" + agentEndpoint + "]"));
    EXPECT_TRUE(zvtest::AnyLogContains("data size [1]"));
    EXPECT_FALSE(zvtest::AnyLogContains("hunter2-secret"));
    EXPECT_EQ("ncalrpc:" + agentEndpoint, Executer().GetServerId());
    EXPECT_EQ(258u, Executer().Wait(50));
    Executer().StopWaiting();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(1u, Executer().Wait(INFINITE));
    EXPECT_EQ(1u, Executer().Wait(INFINITE));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(TaskExecuterTest, SleepWaitEndsWhenTheExecuterStops) {
    for (const bool throwOnStop : {false, true}) {
        SCOPED_TRACE(throwOnStop);
        ResetAll();
        Executer().Start();
        EXPECT_TRUE(Executer().SleepWait(boost::posix_time::milliseconds(20), throwOnStop));
        auto sleeping = std::async(std::launch::async, [&] {
            try {
                return Executer().SleepWait(boost::posix_time::seconds(30), throwOnStop) ? 1 : 0;
            } catch (const w32_exception& e) {
                return e.GetErrorCode() == 1 ? 2 : 3;
            }
        });
        ASSERT_EQ(std::future_status::timeout, sleeping.wait_for(std::chrono::milliseconds(50)));
        Executer().Stop(5000);
        ASSERT_EQ(std::future_status::ready, sleeping.wait_for(std::chrono::seconds(10)));
        EXPECT_EQ(throwOnStop ? 2 : 0, sleeping.get());
    }
}

TEST_F(TaskExecuterTest, CommunicationsStartWithoutAliveBlockFailsAfterTheExecuterStarted) {
    try {
        ZorvikAgentPluginClient::Communications::instance()->Start(agentEndpoint, clientId,
                                                                   "ipc_mq_v1", nullptr, nullptr);
        FAIL() << "started without the agent's alive block";
    } catch (const w32_exception& e) {
        EXPECT_EQ(17u, e.GetErrorCode());
    }
    EXPECT_TRUE(Executer().GetScheduler().GetThreadpool().IsStarted());
    EXPECT_EQ(34u, ZorvikAgentPluginClient::Communications::instance()->Wait());
}

TEST_F(TaskExecuterTest, CommunicationsHandMessagesToTheStoredCallbacks) {
    ywAsyncRpcCommon::AliveMutex agentAlive;
    agentAlive.Create("Global" + agentEndpoint, {});
    std::vector<std::string> seen;
    auto& communications = *ZorvikAgentPluginClient::Communications::instance();
    ywAsyncRpcCommon::AgentMessage_t message;
    communications.ProcessMessageReceived(message);
    communications.Start(
        agentEndpoint, clientId, "",
        [&](const ywAsyncRpcCommon::AgentMessage_t&) { seen.push_back("received"); },
        [&](const ywAsyncRpcCommon::AgentMessage_t&) { seen.push_back("failed"); });
    Executer().GetMessageCallback()(message);
    Executer().GetFailedMessageCallback()(message);
    EXPECT_EQ((std::vector<std::string>{"received", "failed"}), seen);
    EXPECT_EQ(3u, zvtest::LinesContaining("calling message handler").size());
    Executer().StopWaiting();
    EXPECT_EQ(1u, communications.Wait());
    communications.Stop();
    EXPECT_TRUE(zvtest::AnyLogContains("completed in ["));
}

}  // namespace
