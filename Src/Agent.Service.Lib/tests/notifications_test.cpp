// What the agent tells others and asks of them: the "ping" answer, the
// plug-in start reports for the server and the restart request to the
// discovery plug-in with the handling of its answer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/routing/AgentNotifications.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "agent_test_support.h"
#include "core/host/directories.h"
#include "core/text/rjson.h"
#include "fake_agent_state.h"
#include "log_capture.h"
#include "plugin_test_support.h"
#include "system_log_recorder.h"

namespace {

using agenttest::Document;
using agenttest::Executer;
using agenttest::FakeAgentState;
using ywAsyncRpcCommon::AgentMessage_t;

constexpr DWORD kNoAnswer = 0xFFFFFFFF;
constexpr DWORD kGuardCode = 9;

class NotificationsTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
    }
    void TearDown() override {
        SetRestartMessageTimeout("300");
        if (m_madeAgent) {
            TaskExecuter::instance()->Stop(5000);
            TaskExecuter::destroy();
        }
        FreshLogCaptureTest::TearDown();
    }
    TaskExecuter& Configured(const std::string& keys, const std::string& sections = "") {
        m_madeAgent = true;
        auto document = Document(Executer(keys) + sections);
        TaskExecuter::instance()->ProcessConfigXml(document);
        return *TaskExecuter::instance();
    }

private:
    bool m_madeAgent = false;
};

TEST_F(NotificationsTest, PingAnswerNamesTheModeInFixedOrder) {
    TaskExecuter& te = Configured("<ExecutionMode>provision</ExecutionMode>");
    const std::string expected = "{\"JsonVer\":\"1.0\",\"version\":\"" +
                                 TaskExecuter::GetAgentVersion() +
                                 "\",\"mode\":\"provision\",\"name\":\"Zorvik Astrel Agent "
                                 "(provisioning)\",\"deviceId\":\"" +
                                 te.DeviceID() + "\"}";
    EXPECT_EQ(expected, te.GetPingResponse().write());
    EXPECT_TRUE(zvtest::AnyLogContains("response [" + expected + "]"));

    EXPECT_EQ(
        "{\"JsonVer\":\"1.0\",\"version\":\"1.2.3.4\",\"mode\":\"agent\",\"name\":\"Zorvik Astrel "
        "Agent (unknown mode)\",\"deviceId\":\"D\"}",
        TaskExecuter::BuildPingResponse("1.2.3.4", 7, "D").write());
}

TEST_F(NotificationsTest, FailureCountReportsGoToTheServerWithoutItsSuffix) {
    const struct {
        std::int64_t count;
        const char* type;
        const char* data;
    } rows[] = {
        {0, "PluginStartSuccessful", "{\"id\":\"p\"}"},
        {3, "PluginStartFailed", "{\"id\":\"p\",\"failureCount\":3}"},
        {-2, "PluginStartFailed", "{\"id\":\"p\",\"failureCount\":-2}"},
    };
    FakeAgentState state;
    for (const auto& row : rows) SendPluginFailureCount(state, "p", row.count);
    const auto routed = state.Routes();
    ASSERT_EQ(3u, routed.size());
    for (std::size_t i = 0; i < routed.size(); ++i) {
        SCOPED_TRACE(rows[i].count);
        const AgentMessage_t& message = routed[i].message;
        EXPECT_EQ(rows[i].type, message.GetMessageType());
        EXPECT_EQ(rows[i].data, message.GetMessageData());
        EXPECT_EQ("ZUR", message.GetRecipientId());
        EXPECT_EQ("AgentService", message.GetSenderId());
        EXPECT_EQ("server-1", message.GetTargetEndpointId());
        EXPECT_EQ(state.deviceId, message.GetSourceEndpointId());
        EXPECT_EQ("300", message.GetTimeout());
        EXPECT_FALSE(message.GetValue("CreationTime").empty());
        EXPECT_TRUE(routed[i].sendFailureResponse);
        EXPECT_FALSE(routed[i].notifyWpc);
    }
    EXPECT_NE(routed[0].message.GetMessageId(), routed[1].message.GetMessageId());
    EXPECT_TRUE(
        zvtest::AnyLogContains("plugin [p], failure count [3], server device ID [server-1.ZUR]"));
}

TEST_F(NotificationsTest, AllFailureCountsCoverOnlyPluginsWithAProcessProxyInIdOrder) {
    zvtest::TempFolder plugins;
    plugintest::WriteManifest(plugins, "b.Agent.plugin", plugintest::ExeManifest("b"));
    plugintest::WriteManifest(plugins, "A.Agent.plugin", plugintest::ExeManifest("A"));
    plugintest::WriteManifest(plugins, "c.Agent.plugin", "{\"id\":\"c\",\"processType\":\"dll\"}");
    plugintest::WriteManifest(plugins, "d.Agent.plugin", "{\"id\":\"d\"}");
    plugintest::ScriptedFactory factory;
    factory.onMade = [](plugintest::ScriptedController& controller) {
        const std::map<std::string, std::int64_t> counts{{"b", 2}, {"c", 5}};
        const auto it = counts.find(controller.GetId());
        if (it != counts.end()) controller.failureCount = it->second;
    };
    TaskExecuter& te =
        Configured("", "<locations><pluginsDir>" + plugins.str() + "</pluginsDir></locations>");
    te.Start();
    auto& manager = te.GetWorkerProcessManager();
    manager.SetControllerFactory(factory.Factory());
    ASSERT_EQ(4u, manager.RefreshPluginsInfo());
    te.SendProcessFailureCounts();
    const auto lines = zvtest::LinesContaining("], failure count [");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[0].text.find("plugin [A], failure count [0]"));
    EXPECT_EQ(0u, lines[1].text.find("plugin [b], failure count [2]"));
}

// The discovery plug-in's scripted answer, posted as the request is routed.
struct Answer {
    const char* status;  // nullptr: no answer at all
    const char* data;
};

DWORD Restart(FakeAgentState& state, const Answer& answer,
              const ywCore::event_handle_t& shutdown = nullptr, const char* timeout = "300") {
    state.onRoute = [&state, answer](AgentMessage_t& request, bool, bool) {
        if (answer.status != nullptr) {
            AgentMessage_t response;
            ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
            response.SetResponseStatus(answer.status);
            response.SetMessageData(answer.data);
            state.responseQueue->PostResponse(request.GetMessageId(), response);
        }
        return ywCore::threadwork_ptr_t();
    };
    return SendRestartMessage(state, 600.0, shutdown, timeout);
}

TEST_F(NotificationsTest, RestartAnswersGiveTheirCodes) {
    const struct {
        Answer answer;
        DWORD result;
        const char* line;
    } rows[] = {
        {{"ValidResponse", "{}"}, 0, "agent RESTART succeeded, message [], code [0]"},
        {{"", "{\"errorCode\":null,\"errorMessage\":null}"}, 0, "succeeded, message [], code [0]"},
        {{"ValidResponse", "{\"errorCode\":5,\"errorMessage\":\"busy\"}"},
         5,
         "agent RESTART failed with error [busy], code [5]"},
        // Undelivered: nothing was restarted.
        {{"DeliveryFailed", "{}"}, kNoAnswer, "message response status [DeliveryFailed]"},
        // An answer that cannot be read gives the exception guard's code,
        // 9 for exceptions that carry none.
        {{"ValidResponse", "{\"errorCode\":\"x\"}"},
         kGuardCode,
         "JSON value is not a number.  Cannot convert it to a int32_t."},
        {{"ValidResponse", "{\"errorMessage\":5}"},
         kGuardCode,
         "JSON value is not a string.  Cannot convert it to a string."},
        {{"ValidResponse", "not json"}, kGuardCode, "failed with exception, code [0x9], error ["},
        // Valid JSON that is no object says nothing of the restart.
        {{"ValidResponse", "[]"}, kGuardCode, "Not an object"},
        {{"ValidResponse", "5"}, kGuardCode, "Not an object"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer.data);
        zvtest::ClearLog();
        FakeAgentState state;
        EXPECT_EQ(row.result, Restart(state, row.answer));
        EXPECT_TRUE(zvtest::AnyLogContains(row.line));
    }
}

TEST_F(NotificationsTest, RestartRequestGoesToTheDiscoveryPluginOfThisAgent) {
    FakeAgentState state;
    Restart(state, {"ValidResponse", "{}"});
    const auto routed = state.Routes();
    ASSERT_EQ(1u, routed.size());
    const AgentMessage_t& message = routed[0].message;
    EXPECT_EQ("AgentRestart", message.GetMessageType());
    EXPECT_EQ("Discovery", message.GetRecipientId());
    EXPECT_EQ("AgentService", message.GetSenderId());
    EXPECT_EQ(state.deviceId, message.GetTargetEndpointId());
    EXPECT_EQ(state.deviceId, message.GetSourceEndpointId());
    EXPECT_EQ("300", message.GetTimeout());
    EXPECT_FALSE(routed[0].sendFailureResponse);
    EXPECT_FALSE(routed[0].notifyWpc);
    const auto data = zv::rjson::parse(message.GetMessageData());
    EXPECT_EQ(600.0, data.at("timeout_s").value().GetDouble());
    EXPECT_EQ(zv::directories::GetProgramPath(), data.at("AgentPath").to_string());
    // The waiter is gone once the call returned.
    EXPECT_EQ(nullptr, state.responseQueue->Get(message.GetMessageId(), false));
}

TEST_F(NotificationsTest, RestartWithoutAnswerOrAtShutdown) {
    FakeAgentState state;
    EXPECT_EQ(kNoAnswer, Restart(state, {nullptr, nullptr}, nullptr, "0.2"));
    EXPECT_TRUE(zvtest::AnyLogContains("agent RESTART message wait code ["));

    ywCore::manualresetevent shutdown(true);
    EXPECT_EQ(0u, Restart(state, {nullptr, nullptr}, shutdown.GetHandle()));
    EXPECT_TRUE(zvtest::AnyLogContains("got shutdown event. Continuing..."));
}

TEST_F(NotificationsTest, RestartServiceAnnouncesItselfAndCapsTheRestartTime) {
    const struct {
        const char* period;
        const char* reason;
        const char* timeout;
    } rows[] = {{"900", "", "600"}, {"120", "memory", "120"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.period);
        zvtest::ClearLog();
        agenttest::SystemLogRecorder systemLog;
        TaskExecuter& te =
            Configured(std::string("<ExecutionMode>provision</ExecutionMode>") +
                       "<MaintenancePeriod_s>" + row.period + "</MaintenancePeriod_s>");
        ywCore::manualresetevent shutdown(true);
        EXPECT_EQ(0u, te.RestartService(row.reason, shutdown.GetHandle()));

        std::string text =
            "Zorvik Astrel Agent (provisioning) [" + TaskExecuter::GetAgentVersion() + "]";
        if (*row.reason != '\0') text += std::string(" : ") + row.reason;
        text += ". Initiating Agent service restart...";
        const auto entries = agenttest::SystemLogRecorder::Recorded();
        ASSERT_EQ(1u, entries.size());
        EXPECT_EQ(4, entries[0].priority);
        EXPECT_EQ(text, entries[0].text);
        const auto sent =
            zvtest::LinesContaining("sending agent RESTART message to Discovery plugin : ");
        ASSERT_EQ(1u, sent.size());
        EXPECT_NE(sent[0].text.find(std::string("{\"timeout_s\":") + row.timeout + ".0,"),
                  std::string::npos)
            << sent[0].text;
        EXPECT_TRUE(zvtest::AnyLogContains("restart watchdog process was started."));
    }
}

// Through the agent's own router: the discovery plug-in is unknown to the
// stand-in supervision, so nothing answers within the lowered time-out.
TEST_F(NotificationsTest, RestartServiceWithoutAnswerFails) {
    TaskExecuter& te = Configured("");
    SetRestartMessageTimeout("0.2");
    EXPECT_EQ(kNoAnswer, te.RestartService("memory"));
    EXPECT_TRUE(zvtest::AnyLogContains("failed with error code [0xffffffff]"));
    EXPECT_FALSE(zvtest::AnyLogContains("restart watchdog process was started."));
}

}  // namespace
