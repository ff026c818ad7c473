// The agent state as message routing sees it: its router, its own device,
// and the stand-ins of plug-in supervision, which know no plug-in.
#include <gtest/gtest.h>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/handlers/AgentHandlerTable.h"
#include "Agent.Service.Lib/routing/AgentMessageWork.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "agent_test_support.h"
#include "log_capture.h"

namespace {

class TaskExecuterRoutingTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
        TaskExecuter::SetDeviceID("0f8fad5b-d9cb-469f-a165-70867728950e");
    }
    void TearDown() override {
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
    static ywAsyncRpcCommon::AgentMessage_t Request(const utf_string& recipient) {
        ywAsyncRpcCommon::AgentMessage_t message;
        message.SetMessageId("7d444840-9dc0-11d1-b245-5ffdce74fad2");
        message.SetSourceEndpointId("5a1e0c3d-7e2f-4b6a-9c01-3f2e1d0c9b8a.ZUR");
        message.SetSenderId("ZUR");
        message.SetTargetEndpointId(TaskExecuter::instance()->DeviceID());
        message.SetRecipientId(recipient);
        message.SetMessageType("GetDetails");
        return message;
    }
};

TEST_F(TaskExecuterRoutingTest, TheAgentStateRoutesThroughItsRouter) {
    IAgentState& state = *TaskExecuter::instance();
    EXPECT_EQ(&state.GetMessageRouter(), &TaskExecuter::instance()->GetMessageRouter());
    EXPECT_EQ(state.MaxSendQueueLength(), 256);

    // A plug-in is unknown until plug-in supervision knows its manifests:
    // the answer goes to the server, which is not connected, so it is
    // dropped in turn without a further answer.
    auto message = Request("Worker");
    EXPECT_FALSE(state.RouteMessage(message, true, true));
    EXPECT_TRUE(zvtest::AnyLogContains("Plugin [Worker] is not registered"));
    EXPECT_TRUE(zvtest::AnyLogContains("dropping ZUR message, queue size[0]"));
    EXPECT_EQ(zvtest::LinesContaining("sending response [").size(), 1u);

    // The agent's own service gets a work on the agent's pool.
    TaskExecuter::instance()->SetTaskHandlers(AgentHandlerTable());
    TaskExecuter::instance()->GetScheduler().Start();
    auto own = Request("AgentService");
    const auto work = state.RouteMessage(own, false, true);
    ASSERT_TRUE(std::dynamic_pointer_cast<AgentMessageWork>(work));
    // Its answer goes to the server, which is not connected.
    EXPECT_TRUE(CMessageRouter::WaitWork(nullptr, work, 10000, 0, nullptr));
    TaskExecuter::instance()->GetScheduler().ShutdownNoThrow(5000);
    EXPECT_EQ(zvtest::LinesContaining("dropping ZUR message").size(), 2u);
    EXPECT_FALSE(zvtest::AnyLogContains("Invalid message type ["));
}

TEST_F(TaskExecuterRoutingTest, HandlersComeFreshFromTheTableTheStateWasHanded) {
    IAgentState& state = *TaskExecuter::instance();
    EXPECT_FALSE(state.FindTaskHandler("GetDetails"));
    TaskExecuter::instance()->SetTaskHandlers(AgentHandlerTable());
    const auto first = state.FindTaskHandler("getdetails");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetMessageType(), "GetDetails");
    EXPECT_NE(state.FindTaskHandler("GetDetails"), first);
    EXPECT_FALSE(state.FindTaskHandler("NoSuchType"));
    // A later table replaces the earlier one whole.
    TaskExecuter::instance()->SetTaskHandlers(AgentTaskHandlerTable_t());
    EXPECT_FALSE(state.FindTaskHandler("GetDetails"));
}

}  // namespace
