// The hub's task mode against an agent side in the same process: a client
// queue processor with a task manager, its exchanges carried straight into
// the hub's processor.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <iterator>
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
#include "temp_folder.h"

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

// The agent's provisioning handler, reduced to what shows the hub's side:
// every object is kept; "identify" is answered without completing the
// task, "provision_data" completes it with the number of files before it,
// any other map is a "ProvisionError".
struct ReceivedObject {
    std::string name;
    std::string content;
    CPropertyMap map;
};
struct ProvisionInbox {
    std::mutex lock;
    std::vector<ReceivedObject> objects;
};
ProvisionInbox g_provisionInbox;

class AgentProvisionHandler : public TaskHandlerBase {
public:
    using TaskHandlerBase::TaskHandlerBase;
    static IReceivedTaskCallback_ptr_t Make(TaskManager* taskManager, const utf_string& deviceId,
                                            const utf_string& taskId) {
        return std::make_shared<AgentProvisionHandler>(taskManager, deviceId, taskId);
    }
    bool OnReceived(ReceivedTaskData&, const utf_string& deviceId,
                    const SessionResult_t& result) override {
        const auto data = result.GetEntry()->GetData();
        ReceivedObject object;
        object.name = data->GetName();
        byte_vector_t bytes;
        data->Read(0, static_cast<std::size_t>(data->Length()), bytes);
        object.content.assign(bytes.begin(), bytes.end());
        const bool file = object.name == "certificate" || object.name == "ca_certificate";
        if (!file) {
            EXPECT_TRUE(DataToPropertyMap(data, object.map));
        }
        {
            std::lock_guard<std::mutex> guard(g_provisionInbox.lock);
            g_provisionInbox.objects.push_back(object);
        }
        if (file) {
            ++m_files;
            return true;
        }
        const std::string task = object.map.GetValue("task");
        if (task == "identify") {
            m_taskManager->SendTaskResultProperties(
                deviceId, m_taskId, CPropertyMap{{"task", "identify"}, {"agent_type", "0"}}, false,
                zvtesthub::kProvisionResultName, CPropertyMap());
        } else if (task == "provision_data") {
            m_taskManager->SendTaskResultProperties(
                deviceId, m_taskId,
                CPropertyMap{{"task", "provision_complete"}, {"files", std::to_string(m_files)}},
                true, zvtesthub::kProvisionResultName, CPropertyMap());
        } else {
            m_taskManager->SendTaskError(deviceId, m_taskId, "test", "Invalid task [" + task + "]",
                                         static_cast<DWORD>(-1), true, "ProvisionError");
        }
        return true;
    }

private:
    int m_files = 0;
};

// The agent's handler of the server's registration tasks, reduced to what
// shows the hub's side: every object is kept; an "AgentInstall" whose
// "sha256" is the digest of its bytes is answered "AgentRegisterResult",
// any other with the agent's refusal.
ProvisionInbox g_installInbox;

class AgentRegisterTaskHandler : public TaskHandlerBase {
public:
    using TaskHandlerBase::TaskHandlerBase;
    static IReceivedTaskCallback_ptr_t Make(TaskManager* taskManager, const utf_string& deviceId,
                                            const utf_string& taskId) {
        return std::make_shared<AgentRegisterTaskHandler>(taskManager, deviceId, taskId);
    }
    bool OnReceived(ReceivedTaskData&, const utf_string& deviceId,
                    const SessionResult_t& result) override {
        const auto data = result.GetEntry()->GetData();
        ReceivedObject object;
        object.name = data->GetName();
        object.map = data->GetProperties();
        byte_vector_t bytes;
        data->Read(0, static_cast<std::size_t>(data->Length()), bytes);
        object.content.assign(bytes.begin(), bytes.end());
        const bool verified = object.map.GetValue("sha256") == Sha256Hex(object.content);
        {
            std::lock_guard<std::mutex> guard(g_installInbox.lock);
            g_installInbox.objects.push_back(object);
        }
        if (verified) {
            m_taskManager->SendTaskResultProperties(deviceId, m_taskId, CPropertyMap(), true,
                                                    "AgentRegisterResult", CPropertyMap());
        } else {
            m_taskManager->SendTaskError(
                deviceId, m_taskId, "test",
                "install file [" + object.map.GetValue("filename") + "] could not be verified", 13,
                true, utf_string());
        }
        return true;
    }

private:
    static std::string Sha256Hex(const std::string& bytes) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr),
                  1);
        return zvtesthub::ToHex(std::string(reinterpret_cast<const char*>(digest), length));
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
        AddTaskHandler(zvtesthub::kProvisionAgentHandlerName, &AgentProvisionHandler::Make);
        AddTaskHandler(zvtesthub::kAgentRegisterHandlerName, &AgentRegisterTaskHandler::Make);
    }
};

class HubTasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_inbox.lock);
            g_inbox.messages.clear();
        }
        for (ProvisionInbox* inbox : {&g_provisionInbox, &g_installInbox}) {
            std::lock_guard<std::mutex> guard(inbox->lock);
            inbox->objects.clear();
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
        bool completed = false;
        auto results = AgentTask(handler, objects, 5s, completed);
        EXPECT_TRUE(completed);
        return results;
    }
    // The same, exchanging until the task completes or the deadline.
    SessionResults_t AgentTask(const std::string& handler,
                               const std::vector<IDataExchange_ptr_t>& objects,
                               std::chrono::milliseconds deadline, bool& taskCompleted) {
        auto callback = std::make_shared<SimpleCallbackBase>(agent.get(), kHubId, handler);
        const auto task = agent->CreateSendTask(callback);
        const utf_string taskId = task->GetData().GetTaskId();
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (i + 1 == objects.size()) objects[i]->GetProperties().Set(kAllSentProperty, "1");
            agent->Send(taskId, objects[i],
                        i == 0 ? TaskManager::rtCreate : TaskManager::rtDoNotCreate);
        }
        const auto completed = callback->GetTaskCompletedEvent();
        taskCompleted =
            ExchangeUntil([&] { return ywCore::WaitForSingleEvent(completed, 0) == 0; }, deadline);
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

// The provisioning request as the agent sends it: one object, no
// properties or content of its own.
IDataExchange_ptr_t ProvisionRequestObject() {
    return PropertyMapToData(CPropertyMap(), true, "request_agent_provision", CPropertyMap(),
                             false);
}

// The request is recorded with its device, and each scripted reply reaches
// the agent as the task's result; "none" leaves the agent's task open.
TEST_F(HubTasksTest, ProvisionRequestIsRecordedAndAnsweredAsScripted) {
    zvtesthub::TestHub hub{zvtesthub::HubOptions()};
    struct Case {
        const char* command;
        bool completes;
        const char* name;
        bool passed;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {nullptr, true, "ProvisionResult", true, nullptr, nullptr},
        {"provision-reply result code=7 note=hex:612062", true, "ProvisionResult", true, "note",
         "a b"},
        {"provision-reply name Other", true, "Other", true, nullptr, nullptr},
        {"provision-reply error 5 not now", true, "ProvisionError", false, kTaskErrorKey,
         "not now"},
        {"provision-reply error 18446744073709551615", true, "ProvisionError", false,
         kTaskErrorCodeKey, "18446744073709551615"},
        {"provision-reply none", false, nullptr, false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command ? c.command : "(at first)");
        bool quit = false;
        if (c.command) {
            ASSERT_EQ(zvtesthub::RunHubCommand(hub, tasks.get(), c.command, quit),
                      "ok provision-reply");
        }
        bool completed = false;
        const auto results =
            AgentTask(zvtesthub::kProvisionServerHandlerName, {ProvisionRequestObject()},
                      c.completes ? 5s : 500ms, completed);
        ASSERT_EQ(completed, c.completes);
        if (!c.completes) {
            EXPECT_TRUE(results.empty());
            continue;
        }
        ASSERT_EQ(results.size(), 1u);
        const auto data = results.front().GetEntry()->GetData();
        EXPECT_EQ(data->GetName(), c.name);
        CPropertyMap map;
        EXPECT_EQ(TaskManager::ProcessResultImpl(results.front(), map), c.passed);
        if (c.key) {
            if (c.passed) {
                ASSERT_TRUE(DataToPropertyMap(data, map));
            }
            EXPECT_EQ(map.GetValue(c.key), c.value);
        }
    }

    const TaskLog log = tasks->Snapshot();
    ASSERT_EQ(log.provisionRequests.size(), std::size(cases));
    for (const auto& request : log.provisionRequests) {
        EXPECT_EQ(request.deviceId, kAgentDevice);
        EXPECT_EQ(request.name, "request_agent_provision");
        EXPECT_EQ(request.errorCode, 0);
        EXPECT_TRUE(request.content.empty());
    }
    EXPECT_EQ(tasks->LastProvisionDevice(), kAgentDevice);
    const std::string line = Lines().front();
    const std::string prefix = "provision-request agent-1.YWA request_agent_provision {";
    EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    EXPECT_EQ(line.substr(line.size() - 2), " -") << line;

    bool quit = false;
    for (const char* bad :
         {"provision-reply", "provision-reply maybe", "provision-reply error -1",
          "provision-reply error 5x", "provision-reply name", "provision-reply result broken"}) {
        EXPECT_EQ(zvtesthub::RunHubCommand(hub, tasks.get(), bad, quit).compare(0, 6, "error "), 0)
            << bad;
    }
}

// Maps and files go in one task, in the order given, files byte for byte;
// every result of the task is recorded and printed, then its answer.
TEST_F(HubTasksTest, ProvisionTaskCarriesMapsAndFilesAndPrintsEachResult) {
    zvtesthub::TestHub hub{zvtesthub::HubOptions()};
    zvtest::TempFolder folder("zv-hub-prov");
    const std::string der("\x30\x82\x00\x01\xff\n", 6);
    zvtest::WriteFile(folder.str("agent.der"), der);
    zvtest::WriteFile(folder.str("ca.der"), "ca bytes");
    bool quit = false;

    struct Bad {
        std::string command;
        std::string answer;
    };
    const Bad bad[] = {
        {"provision-task - map task=identify", "error no device has asked to be provisioned"},
        {"provision-task d.YWPROV task=identify", "error not part of a map: task=identify"},
        {"provision-task d.YWPROV map task=identify file certificate",
         "error not a name=path pair: certificate"},
        {"provision-task d.YWPROV file", "error missing name=path for file"},
        {"provision-task d.YWPROV Timeout_ms=5", "error nothing to send"},
        {"provision-task d.YWPROV map file certificate=" + folder.str("none.der"),
         "error cannot read attachment " + folder.str("none.der")},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(zvtesthub::RunHubCommand(hub, tasks.get(), b.command, quit), b.answer);
    }
    EXPECT_EQ(zvtesthub::RunHubCommand(hub, "provision-task d.YWPROV map", quit),
              "error the hub runs without tasks");
    EXPECT_TRUE(tasks->Snapshot().provisionAnswers.empty());

    AgentTask(zvtesthub::kProvisionServerHandlerName, {ProvisionRequestObject()});
    EXPECT_EQ(zvtesthub::RunHubCommand(
                  hub, tasks.get(),
                  "provision-task - map task=identify file certificate=" + folder.str("agent.der") +
                      " file ca_certificate=" + folder.str("ca.der") +
                      " map task=provision_data password=hex:7020770a",
                  quit),
              "ok provision-task provision-1");
    ASSERT_TRUE(ExchangeUntil([&] { return tasks->Snapshot().provisionAnswers.size() == 1; }));

    std::vector<ReceivedObject> objects;
    {
        std::lock_guard<std::mutex> guard(g_provisionInbox.lock);
        objects = g_provisionInbox.objects;
    }
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_EQ(objects[0].name, zvtesthub::kProvisionMapName);
    EXPECT_EQ(objects[1].name, "certificate");
    EXPECT_EQ(objects[1].content, der);
    EXPECT_EQ(objects[2].name, "ca_certificate");
    EXPECT_EQ(objects[2].content, "ca bytes");
    EXPECT_EQ(objects[3].name, zvtesthub::kProvisionMapName);
    EXPECT_EQ(objects[0].map.GetValue("task"), "identify");
    EXPECT_EQ(objects[3].map.GetValue("task"), "provision_data");
    EXPECT_EQ(objects[3].map.GetValue("password"), "p w\n");

    const auto answer = tasks->Snapshot().provisionAnswers[0];
    EXPECT_EQ(answer.task, "provision-1");
    EXPECT_TRUE(answer.passed);
    ASSERT_EQ(answer.results.size(), 2u);
    EXPECT_EQ(answer.results[0].map.GetValue("task"), "identify");
    EXPECT_EQ(answer.results[1].map.GetValue("task"), "provision_complete");
    EXPECT_EQ(answer.results[1].map.GetValue("files"), "2");
    auto printed = Lines();
    ASSERT_GE(printed.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(printed.end() - 3, printed.end()),
              (std::vector<std::string>{"provision-result provision-1 ProvisionResult 1 "
                                        "{\"agent_type\":\"0\",\"task\":\"identify\"}",
                                        "provision-result provision-1 ProvisionResult 1 "
                                        "{\"files\":\"2\",\"task\":\"provision_complete\"}",
                                        "provision-answer provision-1 1 2"}));

    // An error result fails the task; a device that never collects fails it
    // at its time-out, without results.
    EXPECT_EQ(
        zvtesthub::RunHubCommand(hub, tasks.get(), "provision-task - map task=Identify", quit),
        "ok provision-task provision-2");
    ASSERT_TRUE(ExchangeUntil([&] { return tasks->Snapshot().provisionAnswers.size() == 2; }));
    EXPECT_EQ(zvtesthub::RunHubCommand(
                  hub, tasks.get(), "provision-task gone.YWPROV Timeout_ms=200 map task=x", quit),
              "ok provision-task provision-3");
    ASSERT_TRUE(
        tasks->WaitUntil([](const TaskLog& log) { return log.provisionAnswers.size() == 3; }, 5s));
    const auto answers = tasks->Snapshot().provisionAnswers;
    EXPECT_FALSE(answers[1].passed);
    ASSERT_EQ(answers[1].results.size(), 1u);
    EXPECT_EQ(answers[1].results[0].name, "ProvisionError");
    EXPECT_FALSE(answers[1].results[0].passed);
    EXPECT_EQ(answers[1].results[0].map.GetValue(kTaskErrorKey), "Invalid task [Identify]");
    EXPECT_FALSE(answers[2].passed);
    EXPECT_TRUE(answers[2].results.empty());
    printed = Lines();
    EXPECT_EQ(printed.back(), "provision-answer provision-3 0 0");
}

// An answer that leaves the task open ("identify") shows while the task
// waits, and the task's answer at its time-out still carries it.
TEST_F(HubTasksTest, ProvisionResultShowsWhileTheTaskStaysOpen) {
    zvtesthub::TestHub hub{zvtesthub::HubOptions()};
    AgentTask(zvtesthub::kProvisionServerHandlerName, {ProvisionRequestObject()});
    bool quit = false;
    EXPECT_EQ(zvtesthub::RunHubCommand(hub, tasks.get(),
                                       "provision-task - Timeout_ms=1500 map task=identify", quit),
              "ok provision-task provision-1");
    ASSERT_TRUE(ExchangeUntil([&] { return !tasks->Snapshot().provisionResults.empty(); }));
    TaskLog log = tasks->Snapshot();
    EXPECT_TRUE(log.provisionAnswers.empty());
    EXPECT_EQ(log.provisionResults[0].task, "provision-1");
    EXPECT_EQ(log.provisionResults[0].name, zvtesthub::kProvisionResultName);
    EXPECT_TRUE(log.provisionResults[0].passed);
    EXPECT_EQ(log.provisionResults[0].map.GetValue("task"), "identify");
    EXPECT_EQ(Lines().back(),
              "provision-result provision-1 ProvisionResult 1 "
              "{\"agent_type\":\"0\",\"task\":\"identify\"}");

    ASSERT_TRUE(tasks->WaitUntil([](const TaskLog& l) { return !l.provisionAnswers.empty(); }, 5s));
    log = tasks->Snapshot();
    EXPECT_FALSE(log.provisionAnswers[0].passed);
    ASSERT_EQ(log.provisionAnswers[0].results.size(), 1u);
    EXPECT_EQ(log.provisionAnswers[0].results[0].map.GetValue("task"), "identify");
    EXPECT_EQ(Lines().back(), "provision-answer provision-1 0 1");
}

// A newer agent package goes as the server sends it: one "AgentInstall"
// object with the whole file, its name and its SHA-256 (or what the command
// gives in their place); the agent's answer, or the failed wait, is
// printed with the first result's map.
TEST_F(HubTasksTest, AgentInstallDeliversThePackageWithItsDigestAndPrintsTheAnswer) {
    zvtesthub::TestHub hub{zvtesthub::HubOptions()};
    zvtest::TempFolder folder("zv-hub-install");
    // Larger than one exchange carries, with every byte value.
    std::string package;
    for (int i = 0; package.size() < 3 * 1024 * 1024 + 7; ++i) package += static_cast<char>(i * 7);
    zvtest::WriteFile(folder.str("zviagent_2.deb"), package);
    zvtest::WriteFile(folder.str("abc.deb"), "abc");
    bool quit = false;

    const std::pair<std::string, std::string> bad[] = {
        {"agent-install -", "error missing arguments for agent-install"},
        {"agent-install - " + folder.str("abc.deb"), "error no device has registered"},
        {"agent-install d.YWA " + folder.str("none.deb"),
         "error cannot read attachment " + folder.str("none.deb")},
        {"agent-install d.YWA " + folder.str(""), "error cannot read attachment " + folder.str("")},
        {"agent-install d.YWA " + folder.str("abc.deb") + " broken",
         "error not a key=value pair: broken"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(zvtesthub::RunHubCommand(hub, tasks.get(), b.first, quit), b.second);
    }
    EXPECT_EQ(zvtesthub::RunHubCommand(hub, "agent-install d.YWA " + folder.str("abc.deb"), quit),
              "error the hub runs without tasks");
    EXPECT_TRUE(tasks->Snapshot().installAnswers.empty());

    AgentTask(zvtesthub::kRegisterHandlerName,
              {PropertyMapToData(CPropertyMap{{"a", "b"}}, true, "request_agent_register",
                                 CPropertyMap(), false)});
    EXPECT_EQ(zvtesthub::RunHubCommand(hub, tasks.get(),
                                       "agent-install - " + folder.str("zviagent_2.deb"), quit),
              "ok agent-install install-1");
    ASSERT_TRUE(ExchangeUntil([&] { return tasks->Snapshot().installAnswers.size() == 1; }, 30s));
    EXPECT_EQ(zvtesthub::RunHubCommand(
                  hub, tasks.get(),
                  "agent-install - " + folder.str("abc.deb") +
                      " filename=hex:6f746865722e646562 sha256=00 Timeout_ms=20000 note=x",
                  quit),
              "ok agent-install install-2");
    ASSERT_TRUE(ExchangeUntil([&] { return tasks->Snapshot().installAnswers.size() == 2; }));
    EXPECT_EQ(zvtesthub::RunHubCommand(hub, tasks.get(), "agent-install - " + folder.str("abc.deb"),
                                       quit),
              "ok agent-install install-3");
    ASSERT_TRUE(ExchangeUntil([&] { return tasks->Snapshot().installAnswers.size() == 3; }));

    std::vector<ReceivedObject> objects;
    {
        std::lock_guard<std::mutex> guard(g_installInbox.lock);
        objects = g_installInbox.objects;
    }
    ASSERT_EQ(objects.size(), 3u);
    for (const auto& object : objects) EXPECT_EQ(object.name, "AgentInstall");
    EXPECT_EQ(objects[0].content, package);
    EXPECT_EQ(objects[0].map.GetValue("filename"), "zviagent_2.deb");
    EXPECT_EQ(objects[0].map.GetValue("sha256").size(), 64u);
    EXPECT_EQ(objects[1].content, "abc");
    EXPECT_EQ(objects[1].map.GetValue("filename"), "other.deb");
    EXPECT_EQ(objects[1].map.GetValue("sha256"), "00");
    EXPECT_EQ(objects[1].map.GetValue("note"), "x");
    EXPECT_FALSE(objects[1].map.Has("Timeout_ms"));
    EXPECT_EQ(objects[2].map.GetValue("filename"), "abc.deb");
    EXPECT_EQ(objects[2].map.GetValue("sha256"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const auto answers = tasks->Snapshot().installAnswers;
    EXPECT_EQ(answers[0].task, "install-1");
    EXPECT_TRUE(answers[0].passed);
    EXPECT_EQ(answers[0].name, "AgentRegisterResult");
    EXPECT_FALSE(answers[1].passed);
    EXPECT_EQ(answers[1].map.GetValue(kTaskErrorCodeKey), "13");
    EXPECT_EQ(answers[1].map.GetValue(kTaskErrorKey),
              "install file [other.deb] could not be verified");
    EXPECT_TRUE(answers[2].passed);
    const auto printed = Lines();
    ASSERT_GE(printed.size(), 3u);
    EXPECT_EQ(printed[printed.size() - 3], "install-answer install-1 1 AgentRegisterResult {}");
    const std::string refused = printed[printed.size() - 2];
    const std::string prefix = "install-answer install-2 0 ";
    ASSERT_EQ(refused.compare(0, prefix.size(), prefix), 0) << refused;
    const auto json = zv::rjson::parse(refused.substr(refused.find('{')));
    EXPECT_EQ(json.at(kTaskErrorKey).to_string(), "install file [other.deb] could not be verified");

    // A device that never collects: the task fails at its time-out.
    EXPECT_EQ(zvtesthub::RunHubCommand(
                  hub, tasks.get(),
                  "agent-install gone.YWA " + folder.str("abc.deb") + " Timeout_ms=200", quit),
              "ok agent-install install-4");
    ASSERT_TRUE(
        tasks->WaitUntil([](const TaskLog& log) { return log.installAnswers.size() == 4; }, 5s));
    EXPECT_EQ(Lines().back(), "install-answer install-4 0 - {}");
}

TEST(HubArguments, ProvisionModeServesTasksAndLetsClientsComeWithoutCertificate) {
    zvtesthub::HubOptions options;
    std::string error;
    ASSERT_TRUE(zvtesthub::ParseHubArguments(
        {"--cert", "c.pem", "--key", "k.pem", "--ca", "ca.pem", "--provision"}, options, error))
        << error;
    EXPECT_EQ(options.mode, zvtesthub::HubMode::Queue);
    EXPECT_TRUE(options.tasks);
    EXPECT_FALSE(options.requireClientCertificate);
}

TEST(HubArguments, PortIsANumberUpTo65535) {
    const struct {
        const char* value;
        bool valid;
        int port;
    } cases[] = {{"0", true, 0},      {"17778", true, 17778}, {"65535", true, 65535},
                 {"65536", false, 0}, {"-1", false, 0},       {"12ab", false, 0},
                 {"", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        zvtesthub::HubOptions options;
        std::string error;
        EXPECT_EQ(zvtesthub::ParseHubArguments(
                      {"--cert", "c.pem", "--key", "k.pem", "--ca", "ca.pem", "--port", c.value},
                      options, error),
                  c.valid)
            << error;
        if (c.valid) {
            EXPECT_EQ(options.port, c.port);
        } else {
            EXPECT_EQ(error, std::string("not a port: ") + c.value);
        }
    }
}

}  // namespace
