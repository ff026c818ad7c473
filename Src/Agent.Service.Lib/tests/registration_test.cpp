// The server registration works against a server in the same process: the
// agent state's queue processors exchange with a server queue processor
// pair whose task manager plays the server's registration handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/connections/ReqAmsRegistrationWork.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/exchange/ExchangeBuffer.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskData.h"
#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "agent_test_support.h"
#include "log_capture.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using ywAsyncRpcCommon::CPropertyMap;
using ywAsyncRpcCommon::QueueProcessor;
using ywAsyncRpcCommon::SessionResult_t;
using ywAsyncRpcCommon::TaskManager;

// The server as the agent knows it, and the agent as the server knows it.
constexpr const char* kRegistrationHubId = "hub-1.ZUR";
constexpr const char* kRegisteringAgentId = "agent-1.YWA";

// What the server's registration handler does with a request.
enum class ServerMode { Answer, Keep };

// The requests the server's handler got.
struct ServerRecord {
    std::mutex lock;
    std::vector<std::pair<std::string, CPropertyMap>> requests;
    std::atomic<ServerMode> mode{ServerMode::Answer};
};
ServerRecord g_server;

// Records the request; answers it with a map holding a secret, or keeps the
// task open for good.
class RegisterHandler : public ywAsyncRpcCommon::TaskHandlerBase {
public:
    using TaskHandlerBase::TaskHandlerBase;
    static ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t Make(TaskManager* taskManager,
                                                              const utf_string& deviceId,
                                                              const utf_string& taskId) {
        return std::make_shared<RegisterHandler>(taskManager, deviceId, taskId);
    }
    bool OnReceived(ywAsyncRpcCommon::ReceivedTaskData&, const utf_string& deviceId,
                    const SessionResult_t& result) override {
        const auto data = result.GetEntry()->GetData();
        CPropertyMap request;
        EXPECT_TRUE(ywAsyncRpcCommon::DataToPropertyMap(data, request));
        {
            std::lock_guard<std::mutex> guard(g_server.lock);
            g_server.requests.emplace_back(data->GetName(), request);
        }
        if (g_server.mode.load() == ServerMode::Answer) {
            m_taskManager->SendTaskResultProperties(
                deviceId, m_taskId, CPropertyMap{{"server", "hub-1"}, {"password", "hidden-1"}},
                true, "response_agent_register", CPropertyMap());
        }
        return true;
    }
};

class ServerTasks : public TaskManager {
public:
    explicit ServerTasks(QueueProcessor* processor) : TaskManager(processor, nullptr) {
        ServerTasks::RegisterTaskHandlers();
    }
    ~ServerTasks() override { DetachEvents(); }
    void RegisterTaskHandlers() override {
        RegisterDefaultHandlers();
        AddTaskHandler(ReqAmsRegistrationCallback::kTargetHandler, &RegisterHandler::Make);
    }
};

// One exchange as a transport carries it: the client knows the server as
// serverId, the server the client as clientId.
void Exchange(QueueProcessor& client, const utf_string& serverId,
              ywAsyncRpcCommon::ServerQueueProcessorImpl& server, const utf_string& clientId) {
    ywAsyncRpcCommon::QueueManifest_t request;
    ywAsyncRpcCommon::byte_vector_t bytes;
    ywAsyncRpcCommon::SessionResults_t sent;
    client.ProcessClientInput(serverId, request, bytes, sent);
    client.OnSendComplete(serverId, sent);

    ywAsyncRpcCommon::ExchangeBuffer_t reply;
    ywAsyncRpcCommon::ServerExchangeData_t call(clientId, request.ToXml(), &reply.Get());
    if (!bytes.empty()) call.GetInputData().Write(0, bytes);
    server.ProcessSyncCall(call, nullptr);

    ywAsyncRpcCommon::ClientExchangeData_t answer;
    answer.SetCommand(reply.Get().command, static_cast<std::size_t>(reply.Get().commandSize));
    answer.SetData(reply.Get().data, static_cast<std::size_t>(reply.Get().dataSize));
    ywAsyncRpcCommon::SessionResults_t received;
    client.ProcessClientOutput(serverId, answer, received);
    client.OnReceiveComplete(serverId, received);
}

// Runs exchanges every few milliseconds on a thread of its own until it is
// stopped.
class Pump {
public:
    explicit Pump(std::function<void()> exchange)
        : m_thread([this, exchange] {
              std::unique_lock<std::mutex> guard(m_lock);
              while (!m_stop) {
                  guard.unlock();
                  exchange();
                  guard.lock();
                  m_wake.wait_for(guard, 5ms, [this] { return m_stop; });
              }
          }) {}
    ~Pump() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

class RegistrationTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
        TaskExecuter::SetDeviceID("0f8fad5b-d9cb-469f-a165-70867728950e");
        {
            std::lock_guard<std::mutex> guard(g_server.lock);
            g_server.requests.clear();
        }
        g_server.mode = ServerMode::Answer;
        TaskExecuter::instance()->GetScheduler().Start();
    }
    void TearDown() override {
        pump.reset();
        TaskExecuter::instance()->GetScheduler().ShutdownNoThrow(5000);
        serverTasks.reset();
        server.Stop(1000);
        serverClient.Stop(1000);
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }

    static void Configure(bool httpServer) {
        auto document = agenttest::Document(agenttest::Executer(
            std::string("<HttpServer>") + (httpServer ? "true" : "false") + "</HttpServer>"));
        TaskExecuter::instance()->ProcessConfigXml(document);
    }

    // Agent-initiated: the agent's client processor polls the server.
    void ServeFromServerProcessor() {
        server.Start();
        serverTasks = std::make_unique<ServerTasks>(&server);
        auto& agent = TaskExecuter::instance()->GetAsyncClientQueueProcessor();
        pump = std::make_unique<Pump>(
            [this, &agent] { Exchange(agent, kRegistrationHubId, server, kRegisteringAgentId); });
    }
    // Server-initiated: the server polls the agent's synchronous processor.
    void PollTheAgent() {
        serverTasks = std::make_unique<ServerTasks>(&serverClient);
        auto& agent = TaskExecuter::instance()->GetSyncServerQueueProcessor();
        pump = std::make_unique<Pump>([this, &agent] {
            Exchange(serverClient, kRegisteringAgentId, agent, kRegistrationHubId);
        });
    }

    static std::vector<std::pair<std::string, CPropertyMap>> Requests() {
        std::lock_guard<std::mutex> guard(g_server.lock);
        return g_server.requests;
    }

    static std::shared_ptr<ReqAmsRegistrationWork> Work() {
        return std::make_shared<ReqAmsRegistrationWork>(
            std::make_shared<ReqAmsRegistrationCallback>(
                &TaskExecuter::instance()->GetAsyncTaskManager(), kRegistrationHubId));
    }
    static bool Completes(const ywCore::threadwork_ptr_t& work, std::chrono::milliseconds within) {
        return ywCore::WaitForSingleEvent(work->GetCompletionEvent(),
                                          static_cast<DWORD>(within.count())) == 0;
    }
    // The lines ProcessResult wrote since the last call.
    static std::vector<std::string> ProcessResultLines() {
        std::vector<std::string> texts;
        for (const auto& line : zvtest::TakeLog()) {
            if (line.site.find("ReqAmsRegistrationWork::ProcessResult") != std::string::npos) {
                texts.push_back(line.text);
            }
        }
        return texts;
    }
    static std::size_t OpenSendTasks(TaskManager& taskManager) {
        TaskManager::DevicesTasks_t tasks;
        taskManager.GetSendTasks(tasks);
        std::size_t count = 0;
        for (const auto& device : tasks) count += device.second.size();
        return count;
    }

    ywAsyncRpcCommon::ServerQueueProcessorImpl server{"ServerQP", 1, 4, 1000};
    ywAsyncRpcCommon::ClientQueueProcessorImpl serverClient{"ServerClientQP"};
    std::unique_ptr<ServerTasks> serverTasks;
    std::unique_ptr<Pump> pump;
};

TEST_F(RegistrationTest, RequestReplacesTheFixedKeysOfTheProvisioningInformation) {
    const CPropertyMap info{{"IS_ACTIVE", "x"}, {"Agent_Type", "9"}, {"host", "h1"}};
    for (const bool httpServer : {false, true}) {
        const auto request = ReqAmsRegistrationWork::BuildRequest(info, httpServer);
        std::vector<std::string> keys;
        for (const auto& entry : request) keys.push_back(entry.first);
        // The keys are written as the request names them, once each.
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"agent_type", "host", "is_active", "request_version"}));
        EXPECT_EQ(request.GetValue("is_active"), httpServer ? "0" : "1");
        EXPECT_EQ(request.GetValue("agent_type"), "0");
        EXPECT_EQ(request.GetValue("request_version"), "1.0");
        EXPECT_EQ(request.GetValue("host"), "h1");
    }
}

// A server client that connects to a task manager is asked to register the
// agent over that task manager: the client connection without the local
// HTTP server, the synchronous processor with it.
TEST_F(RegistrationTest, ConnectingServerIsAskedToRegisterOverTheTaskManagerOfTheMode) {
    for (const bool httpServer : {false, true}) {
        SCOPED_TRACE(httpServer ? "HttpServer on" : "HttpServer off");
        Configure(httpServer);
        if (httpServer) {
            PollTheAgent();
        } else {
            ServeFromServerProcessor();
            TaskExecuter::instance()->GetAsyncClientQueueProcessor().AddCache(kRegistrationHubId);
        }
        ASSERT_TRUE(zvtest::WaitUntil([] { return !Requests().empty(); }, 10s));
        const auto requests = Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].first, "request_agent_register");
        const CPropertyMap& request = requests[0].second;
        EXPECT_EQ(request.GetValue("is_active"), httpServer ? "0" : "1");
        EXPECT_EQ(request.GetValue("agent_type"), "0");
        EXPECT_EQ(request.GetValue("request_version"), "1.0");
        const auto info = TaskExecuter::instance()->GetAgentProvisionInfo(
            ywAsyncRpcCommon::kQueryIpAllButLoopback);
        ASSERT_FALSE(info.empty());
        for (const auto& entry : info) {
            EXPECT_TRUE(request.Has(entry.first)) << entry.first;
            // The boot time is worked out from the uptime at each call.
            if (entry.first == "LastBootUpTime") continue;
            EXPECT_EQ(request.GetValue(entry.first), entry.second) << entry.first;
        }

        ASSERT_TRUE(zvtest::WaitUntil(
            [] { return zvtest::AnyLogContains("DgsTask task completed, received results [1]"); },
            10s));
        // The answer's entries are logged after the completion line.
        ASSERT_TRUE(zvtest::WaitUntil(
            [] {
                return !zvtest::LinesContaining("[server]=[").empty() &&
                       !zvtest::LinesContaining("[password]=[").empty();
            },
            10s));
        EXPECT_EQ(zvtest::LinesContaining("device ID [hub-1.ZUR], received XML file: "
                                          "[response_agent_register]")
                      .size(),
                  1u);
        // The answer's secret never reaches the log.
        EXPECT_EQ(zvtest::LinesContaining("[server]=[hub-1]").size(), 1u);
        EXPECT_EQ(zvtest::LinesContaining("[password]=[*censored*]").size(), 1u);
        EXPECT_FALSE(zvtest::AnyLogContains("hidden-1", zvtest::Part::Full));

        TaskManager& used = httpServer ? TaskExecuter::instance()->GetSyncTaskManager()
                                       : TaskExecuter::instance()->GetAsyncTaskManager();
        EXPECT_TRUE(zvtest::WaitUntil([&] { return OpenSendTasks(used) == 0; }));
        pump.reset();
        serverTasks.reset();
        std::lock_guard<std::mutex> guard(g_server.lock);
        g_server.requests.clear();
        zvtest::ClearLog();
    }
}

TEST_F(RegistrationTest, AnswersAreJudgedOneByOne) {
    auto work = Work();
    const auto map = ywAsyncRpcCommon::PropertyMapToData(
        CPropertyMap{{"b", "2"}, {"a", "1"}, {"secret", "hidden-2"}}, true, "answer",
        CPropertyMap(), false);
    auto entryOf = [](const ywAsyncRpcCommon::IDataExchange_ptr_t& data) {
        return std::make_shared<ywAsyncRpcCommon::SessionEntry_t>(data, utf_string());
    };
    SessionResult_t failed(entryOf(map), ywAsyncRpcCommon::kSessionError, 5, utf_string());
    SessionResult_t readable(entryOf(map), ywAsyncRpcCommon::kSessionReceived, 0, utf_string());
    auto text = std::make_shared<ywAsyncRpcCommon::CMemoryData>("notes");
    const std::string notes = "no xml";
    text->GetBuffer().assign(notes.begin(), notes.end());
    SessionResult_t unreadable(entryOf(text), ywAsyncRpcCommon::kSessionReceived, 0, utf_string());

    EXPECT_FALSE(work->ProcessResult(failed));
    EXPECT_TRUE(work->ProcessResult(readable));
    EXPECT_EQ(ProcessResultLines(),
              (std::vector<std::string>{"device ID [hub-1.ZUR], Invalid stream, error code [5]",
                                        "device ID [hub-1.ZUR], received XML file: [answer]",
                                        "[a]=[1]", "[b]=[2]", "[secret]=[*censored*]"}));

    EXPECT_FALSE(work->ProcessResult(unreadable));
    EXPECT_EQ(ProcessResultLines(),
              (std::vector<std::string>{
                  "device ID [hub-1.ZUR], Failed to deserialize as XML file: [notes]"}));
}

// A server that takes the request but never completes it: the work ends at
// its completion wait, logs the time-out and removes its task.
TEST_F(RegistrationTest, ServerThatNeverCompletesEndsTheWorkAtTheCompletionWait) {
    Configure(false);
    g_server.mode = ServerMode::Keep;
    ServeFromServerProcessor();
    auto work = Work();
    work->SetWaitsForTests(10000, 300);
    TaskExecuter::instance()->SubmitWork(work);
    ASSERT_TRUE(Completes(work, 10s));
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_EQ(zvtest::LinesContaining("exception. Error code: 0x102 - ").size(), 1u);
    EXPECT_FALSE(zvtest::AnyLogContains("DgsTask task completed"));
    EXPECT_EQ(OpenSendTasks(TaskExecuter::instance()->GetAsyncTaskManager()), 0u);
}

// A request that nobody collects (the server went away, or its ID changed)
// no longer holds its pool thread for good: the delivery wait is bounded.
TEST_F(RegistrationTest, RequestThatIsNeverCollectedEndsAtTheDeliveryBound) {
    Configure(false);
    auto work = Work();
    work->SetWaitsForTests(300, 10000);
    const auto start = std::chrono::steady_clock::now();
    TaskExecuter::instance()->SubmitWork(work);
    ASSERT_TRUE(Completes(work, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(zvtest::LinesContaining("exception. Error code: 0x102 - ").size(), 1u);
    EXPECT_EQ(OpenSendTasks(TaskExecuter::instance()->GetAsyncTaskManager()), 0u);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(RegistrationTest, PostRegistrationWorkReportsTheFailureCountsOnce) {
    auto work = std::make_shared<PostRegistrationWork>();
    TaskExecuter::instance()->SubmitWork(work);
    ASSERT_TRUE(Completes(work, 10s));
    auto traced = [](const std::string& function, const std::string& word) {
        std::size_t count = 0;
        for (const auto& line : zvtest::CapturedLog()) {
            if (line.site.find(function) != std::string::npos && line.text == word) ++count;
        }
        return count;
    };
    EXPECT_EQ(traced("PostRegistrationWork::PostRegistrationWork()", "entering"), 1u);
    EXPECT_EQ(traced("PostRegistrationWork::PostRegistrationWork()", "exiting"), 1u);
    EXPECT_EQ(traced("PostRegistrationWork::execute()", "entering"), 1u);
    EXPECT_EQ(traced("PostRegistrationWork::execute()", "exiting"), 1u);
    EXPECT_EQ(traced("TaskExecuter::SendProcessFailureCounts()", "entering"), 1u);
}

}  // namespace
