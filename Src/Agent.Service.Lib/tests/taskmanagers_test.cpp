// The agent's two task managers: their handler tables, what they count, and
// what a peer connecting or disconnecting sets off.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/base/PerformanceCounter.h"
#include "Agent.Service.Lib/connections/AgentTaskManagers.h"
#include "Agent.Service.Lib/connections/RegisterTaskHandler.h"
#include "Agent.Service.Lib/routing/AgentTaskHandlerBase.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "agent_test_support.h"
#include "log_capture.h"
#include "system_log_recorder.h"
#include "wait_until.h"

namespace {

using agenttest::Document;
using agenttest::Executer;
using ywAsyncRpcCommon::ClientInfo_t;
using ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t;
using ywAsyncRpcCommon::MessageOrigin_t;
using ywAsyncRpcCommon::SessionResult_t;
using ywAsyncRpcCommon::TaskManager;

class CountingSink : public ZorvikAgentSupport::ICommunicationPerformanceCounter {
public:
    long GetStatus() override { return 0; }
    void OnMessageReceived() override {}
    void OnMessageSent() override {}
    void OnExchangeReceived() override { ++received; }
    void OnExchangeSent() override { ++sent; }
    std::atomic<int> received{0};
    std::atomic<int> sent{0};
};

class TaskManagersTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
    }
    void TearDown() override {
        PerformanceCounter::instance()->Set(nullptr);
        TaskExecuter::instance()->Stop(5000);
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
    TaskExecuter& Configured(const std::string& keys, const std::string& sections = "") {
        auto document = Document(Executer(keys) + sections);
        TaskExecuter::instance()->ProcessConfigXml(document);
        return *TaskExecuter::instance();
    }
    static IReceivedTaskCallback_ptr_t Make(TaskManager& manager, const char* name,
                                            const utf_string& deviceId, const utf_string& taskId) {
        const auto factory = manager.GetTaskHandler(name);
        return factory ? factory(&manager, deviceId, taskId) : nullptr;
    }
};

template <class Handler>
bool Is(const IReceivedTaskCallback_ptr_t& handler) {
    return std::dynamic_pointer_cast<Handler>(handler) != nullptr;
}

TEST_F(TaskManagersTest, HandlerTablesMakeANewHandlerOfTheRightKindPerTask) {
    TaskExecuter& te = Configured("");
    using Check = bool (*)(const IReceivedTaskCallback_ptr_t&);
    const struct {
        const char* name;
        bool onAsync;
        bool onSync;
        Check kind;
    } rows[] = {
        {"Ping_tm_", true, true, &Is<ywAsyncRpcCommon::PingTaskHandler>},
        {"Command_tm_", true, true, &Is<ywAsyncRpcCommon::CommandTaskHandler>},
        {"ah_AMS2AgentHandler", true, true, &Is<AMS2AgentTaskHandler>},
        {"ah_RegisterTask", true, true, &Is<RegisterTaskHandler>},
        {"ah_Plugin2AgentHandler", false, true, &Is<Plugin2AgentTaskHandler>},
        // Names compare exactly.
        {"ah_plugin2agenthandler", false, false, nullptr},
        {"AH_AMS2AGENTHANDLER", false, false, nullptr},
    };
    for (const auto& row : rows) {
        for (const bool sync : {false, true}) {
            TaskManager& manager = sync ? te.GetSyncTaskManager() : te.GetAsyncTaskManager();
            const bool expected = sync ? row.onSync : row.onAsync;
            SCOPED_TRACE(std::string(row.name) + (sync ? " on sync" : " on async"));
            const auto first = Make(manager, row.name, "d.YWWP", "task-1");
            ASSERT_EQ(expected, first != nullptr);
            if (!expected) continue;
            EXPECT_TRUE(row.kind(first));
            const auto second = Make(manager, row.name, "d.YWWP", "task-2");
            EXPECT_NE(first.get(), second.get());
        }
    }
}

// The server's handler name is also registered on the synchronous manager,
// so the name proves nothing: a handler made there for a plug-in's device
// knows that manager and that device, and does not take the plug-in for the
// server.
TEST_F(TaskManagersTest, ServerHandlerNameFromAPluginKeepsThePluginsTransport) {
    TaskExecuter& te = Configured("");
    const auto fromPlugin = std::dynamic_pointer_cast<AgentTaskHandlerBase>(
        Make(te.GetSyncTaskManager(), "ah_AMS2AgentHandler", "p.YWWP", "t1"));
    ASSERT_NE(fromPlugin, nullptr);
    const MessageOrigin_t origin = fromPlugin->GetSenderOrigin();
    EXPECT_EQ(origin.senderDeviceId, "p.YWWP");
    EXPECT_NE(origin.kind, MessageOrigin_t::Kind::Server);

    const auto fromServer = std::dynamic_pointer_cast<AgentTaskHandlerBase>(
        Make(te.GetAsyncTaskManager(), "ah_AMS2AgentHandler", "S.ZUR", "t2"));
    ASSERT_NE(fromServer, nullptr);
    EXPECT_EQ(fromServer->GetSenderOrigin().kind, MessageOrigin_t::Kind::Server);
    const auto serverOnSync = std::dynamic_pointer_cast<AgentTaskHandlerBase>(
        Make(te.GetSyncTaskManager(), "ah_AMS2AgentHandler", "S.ZUR", "t3"));
    EXPECT_EQ(serverOnSync->GetSenderOrigin().kind, MessageOrigin_t::Kind::Server);
}

TEST_F(TaskManagersTest, ExchangesCountedAsyncAlwaysSyncOnlyForServers) {
    TaskExecuter& te = Configured("");
    CountingSink sink;
    PerformanceCounter::instance()->Set(&sink);
    const SessionResult_t failed(nullptr, 1, 5, "failed");
    auto& asyncProcessor = *te.GetAsyncTaskManager().GetQueueProcessor();
    auto& syncProcessor = *te.GetSyncTaskManager().GetQueueProcessor();

    te.GetAsyncTaskManager().OnSendComplete(asyncProcessor, "any.ZUR", failed);
    te.GetAsyncTaskManager().OnReceiveComplete(asyncProcessor, "other", failed);
    EXPECT_EQ(1, sink.sent.load());
    EXPECT_EQ(1, sink.received.load());

    const struct {
        const char* deviceId;
        bool counted;
    } rows[] = {{"p.YWWP", false}, {"plain", false}, {"s.ZUR", true}, {"s.amsf", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.deviceId);
        const int sent = sink.sent.load(), received = sink.received.load();
        te.GetSyncTaskManager().OnSendComplete(syncProcessor, row.deviceId, failed);
        te.GetSyncTaskManager().OnReceiveComplete(syncProcessor, row.deviceId, failed);
        EXPECT_EQ(sent + (row.counted ? 1 : 0), sink.sent.load());
        EXPECT_EQ(received + (row.counted ? 1 : 0), sink.received.load());
    }
}

// The registration works made for the device (their constructor names it).
std::size_t RegistrationWorks(const std::string& deviceId) {
    std::size_t count = 0;
    for (const auto& line : zvtest::CapturedLog()) {
        if (line.site.find("ReqAmsRegistrationWork::ReqAmsRegistrationWork") != std::string::npos &&
            line.text == "device ID [" + deviceId + "]") {
            ++count;
        }
    }
    return count;
}

// One registration work was made for the device and runs on the agent's
// pool: its request waits in the device's send queue of the processor.
bool RegistrationRan(ywAsyncRpcCommon::QueueProcessor& processor, const std::string& deviceId) {
    return RegistrationWorks(deviceId) == 1 &&
           zvtest::WaitUntil([&] { return processor.GetSendQueueSize(deviceId) == 1; });
}

TEST_F(TaskManagersTest, ServerConnectOnAsyncRegistersWithTheServer) {
    TaskExecuter& te = Configured("");
    te.Start();
    // Recorded from here: the start wrote its own entry.
    agenttest::SystemLogRecorder systemLog;
    zvtest::ClearLog();
    te.GetAsyncTaskManager().OnClientConnect(*te.GetAsyncTaskManager().GetQueueProcessor(), "X.ZUR",
                                             ClientInfo_t());

    const std::string event =
        "Zorvik Agent with Device ID [" + te.DeviceID() + "] was connected to [X.ZUR]";
    const auto entries = agenttest::SystemLogRecorder::Recorded();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(6, entries[0].priority);
    EXPECT_EQ(event, entries[0].text);
    EXPECT_EQ("X.ZUR", te.GetAmsDeviceId());
    EXPECT_TRUE(RegistrationRan(te.GetAsyncClientQueueProcessor(), "X.ZUR"));

    const auto texts = zvtest::LogTexts();
    const auto at = [&](const std::string& text) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].find(text) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    };
    const int devive = at("ZUR devive ID [X.ZUR]");
    const int logged = at(event);
    const int flag = at("device ID [X.ZUR], HTTP server flag [0]");
    const int printed = at("Server with device ID [X.ZUR] was connected");
    ASSERT_GE(devive, 0);
    EXPECT_LT(devive, logged);
    EXPECT_LT(logged, flag);
    EXPECT_LT(flag, printed);
}

TEST_F(TaskManagersTest, ServerInitiatedModeRegistersOverTheSyncManager) {
    agenttest::SystemLogRecorder systemLog;
    TaskExecuter& te = Configured("<HttpServer>true</HttpServer>");
    te.Start();
    te.GetSyncTaskManager().OnClientConnect(*te.GetSyncTaskManager().GetQueueProcessor(), "Y.zur",
                                            ClientInfo_t());
    EXPECT_TRUE(RegistrationRan(te.GetSyncServerQueueProcessor(), "Y.zur"));
    EXPECT_TRUE(zvtest::AnyLogContains("Client with device ID [Y.zur] was connected"));
}

TEST_F(TaskManagersTest, PeersThatAreNoRegistrarAreNotAskedToRegister) {
    TaskExecuter& te = Configured("");
    te.Start();
    agenttest::SystemLogRecorder systemLog;
    auto& async = te.GetAsyncTaskManager();
    for (const char* id : {"X.AMSF", "plain", "a.b.ZUR"}) {
        async.OnClientConnect(*async.GetQueueProcessor(), id, ClientInfo_t());
        EXPECT_TRUE(
            zvtest::AnyLogContains(std::string("device ID [") + id + "], request was ignored"))
            << id;
    }
    // A plug-in on the synchronous manager is only printed.
    auto& sync = te.GetSyncTaskManager();
    sync.OnClientConnect(*sync.GetQueueProcessor(), "p.YWWP", ClientInfo_t());
    sync.OnClientDisconnect(*sync.GetQueueProcessor(), "p.YWWP", ClientInfo_t());
    EXPECT_TRUE(zvtest::AnyLogContains("Client with device ID [p.YWWP] was connected"));
    EXPECT_TRUE(
        zvtest::AnyLogContains("Client with device ID [p.YWWP] was disconnected, timeout ["));
    EXPECT_FALSE(zvtest::AnyLogContains("ZUR devive ID [p.YWWP]"));
    EXPECT_EQ(3u, agenttest::SystemLogRecorder::Recorded().size());
    te.Stop(5000);
    for (const char* id : {"X.AMSF", "plain", "a.b.ZUR", "p.YWWP"}) {
        EXPECT_EQ(RegistrationWorks(id), 0u) << id;
    }
}

TEST_F(TaskManagersTest, ServerDisconnectWarnsAndPrunesTheTrustList) {
    agenttest::SystemLogRecorder systemLog;
    TaskExecuter& te = Configured(
        "", "<wp_server_queue><receive_queue_timeout>0</receive_queue_timeout></wp_server_queue>");
    te.SetThumbprintTrusted("AB CD");
    ASSERT_TRUE(te.IsThumbprintTrusted("ABCD"));
    auto& async = te.GetAsyncTaskManager();
    async.OnClientDisconnect(*async.GetQueueProcessor(), "X.ZUR", ClientInfo_t());

    const auto entries = agenttest::SystemLogRecorder::Recorded();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(4, entries[0].priority);
    EXPECT_EQ("Zorvik Agent with Device ID [" + te.DeviceID() + "] was disconnected from [X.ZUR]",
              entries[0].text);
    EXPECT_FALSE(te.IsThumbprintTrusted("ABCD"));
    EXPECT_TRUE(
        zvtest::AnyLogContains("Server with device ID [X.ZUR] was disconnected, timeout ["));
}

}  // namespace
