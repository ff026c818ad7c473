// The hub's task mode against an agent side in the same process: a client
// queue processor with a task manager, its exchanges carried straight into
// the hub's processor.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/exchange/ExchangeBuffer.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskData.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/SendTaskData.h"
#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "AsyncRpcCommon/tasks/WorkBaseTaskHandler.h"
#include "HubTasks.h"
#include "LineCommands.h"
#include "TestHub.h"
#include "core/text/rjson.h"
#include "core/threading/ResetEvents.h"

namespace {

using namespace std::chrono_literals;
using namespace ywAsyncRpcCommon;
using zvtesthub::HubTasks;
using zvtesthub::TaskLog;

constexpr const char* kAgentDevice = "agent-1.YWA";
constexpr const char* kHubId = "ZVTESTHUB.ZUR";

// The agent's handler of server messages as the agent has it: the message
// map is kept and the task answered "endtask" once its last object came.
struct AgentInbox {
    std::mutex lock;
    std::vector<CPropertyMap> messages;
};
AgentInbox g_inbox;

class AgentHandler : public TaskHandlerBase {
public:
    using TaskHandlerBase::TaskHandlerBase;
    static IReceivedTaskCallback_ptr_t Make(TaskManager* taskManager, const utf_string& deviceId,
                                            const utf_string& taskId) {
        return std::make_shared<AgentHandler>(taskManager, deviceId, taskId);
    }
    bool OnReceived(ReceivedTaskData&, const utf_string& deviceId,
                    const SessionResult_t& result) override {
        const auto data = result.GetEntry()->GetData();
        CPropertyMap message;
        EXPECT_TRUE(DataToPropertyMap(data, message));
        {
            std::lock_guard<std::mutex> guard(g_inbox.lock);
            g_inbox.messages.push_back(message);
        }
        if (data->GetProperties().GetValue(kAllSentProperty) == "1") {
            m_taskManager->SendTaskResult(
                deviceId, m_taskId,
                m_taskManager->CreateData(deviceId, CPropertyMap(), "endtask", CPropertyMap()),
                true);
        }
        return true;
    }
};

class AgentTasks : public TaskManager {
public:
    explicit AgentTasks(QueueProcessor* processor) : TaskManager(processor, nullptr) {
        AgentTasks::RegisterTaskHandlers();
    }
    ~AgentTasks() override { DetachEvents(); }
    void RegisterTaskHandlers() override {
        RegisterDefaultHandlers();
        AddTaskHandler(zvtesthub::kAgentHandlerName, &AgentHandler::Make);
    }
};

class HubTasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_inbox.lock);
            g_inbox.messages.clear();
        }
        server.Start();
        tasks = std::make_unique<HubTasks>(server, [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(linesLock);
            lines.push_back(line);
        });
    }
    void TearDown() override {
        tasks.reset();
        agent.reset();
        client.Stop(1000);
        server.Stop(1000);
    }

    // One exchange of the agent with the hub, as the agent's transport
    // carries it.
    void Exchange() {
        QueueManifest_t request;
        byte_vector_t bytes;
        SessionResults_t sent;
        client.ProcessClientInput(kHubId, request, bytes, sent);
        client.OnSendComplete(kHubId, sent);

        ExchangeBuffer_t reply;
        ServerExchangeData_t call(kAgentDevice, request.ToXml(), &reply.Get());
        if (!bytes.empty()) call.GetInputData().Write(0, bytes);
        server.ProcessSyncCall(call, nullptr);

        ClientExchangeData_t answer;
        answer.SetCommand(reply.Get().command, static_cast<std::size_t>(reply.Get().commandSize));
        answer.SetData(reply.Get().data, static_cast<std::size_t>(reply.Get().dataSize));
        SessionResults_t received;
        client.ProcessClientOutput(kHubId, answer, received);
        client.OnReceiveComplete(kHubId, received);
    }

    // Exchanges until the condition holds; false after the deadline.
    bool ExchangeUntil(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = 5s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            Exchange();
        }
        return true;
    }

    // Sends the objects as one task of the agent to the handler and
    // exchanges until the hub completes it; the task's results.
    SessionResults_t AgentTask(const std::string& handler,
                               const std::vector<IDataExchange_ptr_t>& objects) {
        auto callback = std::make_shared<SimpleCallbackBase>(agent.get(), kHubId, handler);
        const auto task = agent->CreateSendTask(callback);
        const utf_string taskId = task->GetData().GetTaskId();
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (i + 1 == objects.size()) objects[i]->GetProperties().Set(kAllSentProperty, "1");
            agent->Send(taskId, objects[i],
                        i == 0 ? TaskManager::rtCreate : TaskManager::rtDoNotCreate);
        }
        const auto completed = callback->GetTaskCompletedEvent();
        EXPECT_TRUE(ExchangeUntil([&] { return ywCore::WaitForSingleEvent(completed, 0) == 0; }));
        SessionResults_t results;
        task->GetData().GetReceivedResults(results, true);
        agent->RemoveSendTask(taskId);
        return results;
    }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(linesLock);
        return lines;
    }

    ServerQueueProcessorImpl server{"HubQP", 1, 4, 1000};
    ClientQueueProcessorImpl client{"AgentQP"};
    std::unique_ptr<AgentTasks> agent = std::make_unique<AgentTasks>(&client);
    std::unique_ptr<HubTasks> tasks;
    std::mutex linesLock;
    std::vector<std::string> lines;
};

TEST_F(HubTasksTest, RegistrationIsRecordedAndAnsweredWithTheHubsMap) {
    const CPropertyMap request{{"device_id", "agent-1"}, {"is_active", "1"}};
    auto results = AgentTask(
        zvtesthub::kRegisterHandlerName,
        {PropertyMapToData(request, true, "request_agent_register", CPropertyMap(), false)});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().GetEntry()->GetData()->GetName(), zvtesthub::kRegisterAnswerName);
    CPropertyMap answer;
    ASSERT_TRUE(DataToPropertyMap(results.front().GetEntry()->GetData(), answer));
    EXPECT_EQ(answer.GetValue("status"), "registered");

    const TaskLog log = tasks->Snapshot();
    ASSERT_EQ(log.registrations.size(), 1u);
    EXPECT_EQ(log.registrations[0].deviceId, kAgentDevice);
    EXPECT_EQ(log.registrations[0].map.GetValue("is_active"), "1");
    EXPECT_EQ(tasks->LastRegisteredDevice(), kAgentDevice);
    const auto printed = Lines();
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.front(),
              "task-register agent-1.YWA {\"device_id\":\"agent-1\",\"is_active\":\"1\"}");

    // A changed answer serves the next registration.
    tasks->SetRegisterAnswer(CPropertyMap{{"server_id", kHubId}});
    results = AgentTask(
        zvtesthub::kRegisterHandlerName,
        {PropertyMapToData(request, true, "request_agent_register", CPropertyMap(), false)});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(DataToPropertyMap(results.front().GetEntry()->GetData(), answer));
    EXPECT_EQ(answer.GetValue("server_id"), kHubId);
    EXPECT_FALSE(answer.Has("status"));
}

// The message of "TaskProperties" is recorded; the task is answered
// "endtask" once, after its last object (an attachment here).
TEST_F(HubTasksTest, AgentMessageIsRecordedAndItsTaskEnded) {
    AgentMessage_t message;
    message.SetMessageId("m-1");
    message.SetResponseTo("r-1");
    message.SetMessageData("{\"status\":\"up\"}");
    auto attachment = std::make_shared<CMemoryData>("file.txt");
    attachment->GetBuffer().assign(10, 'a');
    const auto results =
        AgentTask(zvtesthub::kServerHandlerName, {message.GetTaskPropertiesData(""), attachment});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().GetEntry()->GetData()->GetName(), "endtask");
    EXPECT_EQ(results.front().GetErrorCode(), 0);

    const TaskLog log = tasks->Snapshot();
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].deviceId, kAgentDevice);
    EXPECT_EQ(log.messages[0].map.GetValue("ResponseTo"), "r-1");
    EXPECT_EQ(log.messages[0].map.GetValue("MessageData"), "{\"status\":\"up\"}");
    // The printed JSON gives the values back as they were.
    const auto printed = Lines();
    ASSERT_EQ(printed.size(), 1u);
    const std::string prefix = "task-message agent-1.YWA ";
    ASSERT_EQ(printed[0].compare(0, prefix.size(), prefix), 0) << printed[0];
    const auto json = zv::rjson::parse(printed[0].substr(prefix.size()));
    EXPECT_EQ(json.at("MessageData").to_string(), "{\"status\":\"up\"}");
}

TEST_F(HubTasksTest, LineCommandSendsAMessageToTheAgentAndReportsTheAnswer) {
    zvtesthub::HubOptions options;
    zvtesthub::TestHub hub(options);
    bool quit = false;
    EXPECT_EQ(zvtesthub::RunHubCommand(hub, tasks.get(), "agent-message - MessageType=x", quit),
              "error no device has registered");
    EXPECT_EQ(zvtesthub::RunHubCommand(hub, "agent-message agent-1.YWA MessageType=x", quit),
              "error the hub runs without tasks");
    EXPECT_EQ(zvtesthub::RunHubCommand(hub, tasks.get(), "agent-message agent-1.YWA broken", quit),
              "error not a key=value pair: broken");

    AgentTask(zvtesthub::kRegisterHandlerName,
              {PropertyMapToData(CPropertyMap{{"a", "b"}}, true, "request_agent_register",
                                 CPropertyMap(), false)});
    // "hex:" carries a value with blanks.
    const std::string answer = zvtesthub::RunHubCommand(
        hub, tasks.get(),
        "agent-message - MessageType=infraPing RecipientId=AgentService MessageData=hex:" +
            zvtesthub::ToHex("{\"a\": 1}"),
        quit);
    const std::string ok = "ok agent-message ";
    ASSERT_EQ(answer.compare(0, ok.size(), ok), 0) << answer;
    const std::string messageId = answer.substr(ok.size());
    EXPECT_EQ(messageId.size(), 36u);

    ASSERT_TRUE(ExchangeUntil([&] { return !tasks->Snapshot().answers.empty(); }));
    std::vector<CPropertyMap> inbox;
    {
        std::lock_guard<std::mutex> guard(g_inbox.lock);
        inbox = g_inbox.messages;
    }
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0].GetValue("MessageType"), "infraPing");
    EXPECT_EQ(inbox[0].GetValue("MessageId"), messageId);
    EXPECT_EQ(inbox[0].GetValue("MessageData"), "{\"a\": 1}");
    EXPECT_FALSE(inbox[0].GetValue("CreationTime").empty());

    const auto answers = tasks->Snapshot().answers;
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].passed);
    EXPECT_EQ(answers[0].results, std::vector<std::string>{"endtask"});
    const auto printed = Lines();
    EXPECT_EQ(printed.back(), "task-answer " + messageId + " 1 endtask");
}

TEST_F(HubTasksTest, MessageToADeviceThatNeverCollectsIsReportedFailedAtItsTimeOut) {
    const std::string messageId =
        tasks->SendAgentMessage("gone.YWA", CPropertyMap{{"MessageId", "m-9"}}, 200ms);
    EXPECT_EQ(messageId, "m-9");
    ASSERT_TRUE(tasks->WaitUntil([](const TaskLog& log) { return !log.answers.empty(); }, 5s));
    const auto answers = tasks->Snapshot().answers;
    EXPECT_FALSE(answers[0].passed);
    EXPECT_TRUE(answers[0].results.empty());
    EXPECT_EQ(Lines().back(), "task-answer m-9 0 -");
}

// A record shows only with its line told: a waiter that sees the answer
// finds its line printed, however slow the sink (a full pipe to the test).
TEST_F(HubTasksTest, ARecordIsSeenOnlyOnceItsLineIsTold) {
    std::mutex slowLock;
    std::vector<std::string> slowLines;
    tasks = std::make_unique<HubTasks>(server, [&](const std::string& line) {
        std::this_thread::sleep_for(50ms);
        std::lock_guard<std::mutex> guard(slowLock);
        slowLines.push_back(line);
    });
    tasks->SendAgentMessage("gone.YWA", CPropertyMap{{"MessageId", "m-8"}}, 1ms);
    ASSERT_TRUE(tasks->WaitUntil([](const TaskLog& log) { return !log.answers.empty(); }, 5s));
    {
        std::lock_guard<std::mutex> guard(slowLock);
        EXPECT_EQ(slowLines, std::vector<std::string>{"task-answer m-8 0 -"});
    }
    tasks.reset();  // before the sink's lines go
}

// The hub going away ends the waits of messages in flight at once.
TEST_F(HubTasksTest, DestroyingTheTasksEndsTheMessagesInFlight) {
    tasks->SendAgentMessage("gone.YWA", CPropertyMap(), 60s);
    const auto start = std::chrono::steady_clock::now();
    tasks.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const auto printed = Lines();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].substr(printed[0].size() - 4), " 0 -");
}

}  // namespace
