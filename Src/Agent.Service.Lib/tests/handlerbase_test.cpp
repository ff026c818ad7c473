// The task handler base: a received task becomes an agent message with its
// attachments in a private folder, the task is answered, and the message is
// stamped with its transport origin and routed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/routing/AgentTaskHandlerBase.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/tasks/WorkBaseTaskHandler.h"
#include "core/text/rjson.h"
#include "core/threading/CommandScheduler.h"
#include "fake_agent_state.h"
#include "taskmanager_test_support.h"
#include "wait_until.h"

namespace {

using namespace rpctest;
using ywAsyncRpcCommon::AgentMessage_t;
using ywAsyncRpcCommon::MessageOrigin_t;
namespace fs = boost::filesystem;

constexpr const char* kHandlerName = "ah_AMS2AgentHandler";
constexpr const char* kPluginDevice = "p.YWWP";

// The fake state the factory hands to each handler, and the handlers made.
IAgentState* g_state = nullptr;
std::mutex g_lock;
std::map<std::string, std::shared_ptr<AgentTaskHandlerBase>> g_handlers;

IReceivedTaskCallback_ptr_t MakeHandler(TaskManager* taskManager, const utf_string& deviceId,
                                        const utf_string& taskId) {
    auto handler = std::make_shared<AMS2AgentTaskHandler>(*g_state, taskManager, deviceId, taskId);
    std::lock_guard<std::mutex> lock(g_lock);
    g_handlers[taskId] = handler;
    return handler;
}

CPropertyMap MessageProperties(const std::string& messageId) {
    return {{"MessageId", messageId},
            {"MessageType", "GetDetails"},
            {"SourceEndpointId", "p.YWWP"},
            {"SenderId", "p"},
            {"TargetEndpointId", "AGENT-1.YWA"},
            {"RecipientId", "AgentService"},
            {"Timeout", "45"}};
}

class HandlerBase : public RpcTest {
protected:
    void SetUp() override {
        RpcTest::SetUp();
        g_state = &state;
        state.syncTaskManager = &agent;
        state.asyncTaskManager = &serverSide;
        state.plugins.Add("p", {true, kPluginDevice, ""});
        agent.AddTaskHandler(kHandlerName, &MakeHandler);
        serverSide.AddTaskHandler(kHandlerName, &MakeHandler);
        scheduler.Start();
    }
    void TearDown() override {
        scheduler.Shutdown(5000);
        agentQP.Stop(1000);
        serverQP.Stop(1000);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_handlers.clear();
        }
        state.ClearRoutes();
        g_state = nullptr;
        RpcTest::TearDown();
    }

    // One data object of the task; the last one carries "AllSent".
    static IDataExchange_ptr_t Stamp(IDataExchange_ptr_t data, const std::string& taskId,
                                     bool last) {
        auto& properties = data->GetProperties();
        properties.Set(kTaskIdProperty, taskId);
        properties.Set(kTaskHandlerProperty, kHandlerName);
        properties.Set(kTaskCreateProperty, "1");
        if (last) properties.Set(ywAsyncRpcCommon::kAllSentProperty, "1");
        return data;
    }
    static IDataExchange_ptr_t Attachment(const std::string& name, const std::string& content) {
        auto data = std::make_shared<CMemoryData>(name);
        data->Write(0, reinterpret_cast<const BYTE*>(content.data()), content.size());
        return data;
    }
    static IDataExchange_ptr_t Properties(const CPropertyMap& message,
                                          const std::string& name = "TaskProperties") {
        return MapData(message, name);
    }

    // Delivers the results of one task from the device, in order, and waits
    // until its handler has run.
    std::shared_ptr<AgentTaskHandlerBase> RunTask(const std::string& taskId,
                                                  std::vector<SessionResult_t> results,
                                                  const std::string& device = kPluginDevice,
                                                  TaskManager* manager = nullptr) {
        manager = manager ? manager : &agent;
        QueueProcessor& processor = manager == &agent ? static_cast<QueueProcessor&>(agentQP)
                                                      : static_cast<QueueProcessor&>(serverQP);
        for (auto& result : results) manager->OnReceiveCompleteImpl(processor, device, result);
        std::shared_ptr<AgentTaskHandlerBase> handler;
        EXPECT_TRUE(zvtest::WaitUntil([&] {
            std::lock_guard<std::mutex> lock(g_lock);
            return (handler = g_handlers[taskId]) != nullptr;
        }));
        if (handler) {
            EXPECT_EQ(ywCore::WaitForSingleEvent(handler->GetCompletionEvent(), 10000), 0u);
        }
        return handler;
    }
    std::vector<SessionResult_t> Task(const std::string& taskId,
                                      std::vector<IDataExchange_ptr_t> objects) {
        std::vector<SessionResult_t> results;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            results.push_back(Received(Stamp(objects[i], taskId, i + 1 == objects.size())));
        }
        return results;
    }
    // The answer the task got: its name and, for an error, code and text.
    struct Answer {
        std::string name;
        std::string code;
        std::string text;
    };
    Answer AnswerTo(const std::string& device = kPluginDevice) {
        const auto queued = TakeQueued(agentQP, device);
        EXPECT_EQ(queued.size(), 1u);
        if (queued.empty()) return {};
        CPropertyMap content;
        DataToPropertyMap(queued.front(), content);
        return {queued.front()->GetName(), content.GetValue(kTaskErrorCodeKey),
                content.GetValue(kTaskErrorKey)};
    }
    std::string MessageDataRoot() const { return AppData().str("MessageData"); }
    std::size_t FoldersUnderMessageData() const {
        return fs::exists(MessageDataRoot()) ? EntriesIn(MessageDataRoot()) : 0;
    }

    ServerQueueProcessorImpl agentQP{"AgentQP", 1, 4, 1000};
    ServerQueueProcessorImpl serverQP{"ServerSideQP", 1, 4, 1000};
    ywCore::CommandSchedulerDyn scheduler{"HandlerScheduler", 1, 8, 64};
    TestTaskManager agent{&agentQP, &scheduler};
    TestTaskManager serverSide{&serverQP, &scheduler};
    agenttest::FakeAgentState state;
};

TEST_F(HandlerBase, AMessageWithoutAttachmentsIsRoutedAsReadAndLeavesNoFolder) {
    const CPropertyMap sent = MessageProperties("m-1");
    RunTask("t1", Task("t1", {Properties(sent)}));

    EXPECT_EQ(AnswerTo().name, "endtask");
    const auto routes = state.Routes();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].message.GetMap(), sent.GetMap());
    EXPECT_TRUE(routes[0].sendFailureResponse);
    EXPECT_TRUE(routes[0].notifyWpc);
    EXPECT_TRUE(routes[0].message.GetFiles().empty());
    EXPECT_EQ(FoldersUnderMessageData(), 0u);
}

TEST_F(HandlerBase, AttachmentsGoToAFreshPrivateFolderThatGoesWithTheLastCopy) {
    // The peer's message ID names nothing on disk, not even a way out.
    RunTask("t1",
            Task("t1", {Properties(MessageProperties("../../zv-escaped-message"), "TASKPROPERTIES"),
                        Attachment("a.txt", "alpha"), Attachment("b.bin", "beta"),
                        Attachment("x/../../y.txt", "gamma")}));
    EXPECT_EQ(AnswerTo().name, "endtask");

    auto routes = state.Routes();
    ASSERT_EQ(routes.size(), 1u);
    const AgentMessage_t& message = routes[0].message;
    const std::string a = message.GetValue("_file_names");
    const fs::path folder = fs::path(a).parent_path();
    EXPECT_EQ(folder.parent_path().string(), MessageDataRoot());
    EXPECT_TRUE(std::regex_match(folder.filename().string(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                            "[0-9a-f]{12}")))
        << folder;
    EXPECT_EQ(a, (folder / "a.txt").string());
    EXPECT_EQ(message.GetValue("_file_names1"), (folder / "b.bin").string());
    EXPECT_EQ(message.GetValue("_file_names2"), (folder / "y.txt").string());
    EXPECT_EQ(zvtest::ReadFile((folder / "y.txt").string()), "gamma");
    EXPECT_EQ(message.GetFiles().size(), 3u);
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(AppData().path().parent_path() / "zv-escaped-message"));
    EXPECT_EQ(FoldersUnderMessageData(), 1u);

    routes.clear();
    state.ClearRoutes();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(FoldersUnderMessageData(), 0u);
}

TEST_F(HandlerBase, TwoMessagesWithOneIdKeepTheirFilesApart) {
    RunTask("t1", Task("t1", {Properties(MessageProperties("same")), Attachment("a.txt", "one")}));
    RunTask("t2", Task("t2", {Properties(MessageProperties("same")), Attachment("a.txt", "two")}));
    auto routes = state.Routes();
    ASSERT_EQ(routes.size(), 2u);
    const std::string first = routes[0].message.GetValue("_file_names");
    const std::string second = routes[1].message.GetValue("_file_names");
    EXPECT_NE(fs::path(first).parent_path(), fs::path(second).parent_path());

    // Releasing the first message leaves the second one's file alone.
    state.ClearRoutes();
    AgentMessage_t kept = routes[1].message;
    routes.clear();
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(zvtest::ReadFile(second), "two");
}

TEST_F(HandlerBase, AMessageThatCannotBeReadIsAnsweredByTheTaskErrorAndNeverRouted) {
    const struct {
        const char* label;
        std::vector<IDataExchange_ptr_t> objects;
        const char* text;
    } cases[] = {
        {"no TaskProperties", {Attachment("a.txt", "alpha")}, "Message file was not found"},
        {"TaskProperties that is no map",
         {Attachment("TaskProperties", "<<not a str_map"), Attachment("a.txt", "alpha")},
         "Failed to parse incoming message file"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string taskId = "t" + std::to_string(++round);
        RunTask(taskId, Task(taskId, c.objects));
        const Answer answer = AnswerTo();
        EXPECT_EQ(answer.name, "infraError");
        EXPECT_EQ(answer.code, "22");
        EXPECT_EQ(answer.text, c.text);
        EXPECT_TRUE(state.Routes().empty());
        EXPECT_EQ(FoldersUnderMessageData(), 0u);
    }
}

TEST_F(HandlerBase, FailedResultsAnswerTheSenderWithTheLaterFailureInstead) {
    std::vector<SessionResult_t> results =
        Task("t1", {Properties(MessageProperties("m-1")), Attachment("a.txt", "alpha"),
                    Attachment("b.txt", "beta"), Attachment("c.txt", "gamma")});
    results[1] = SessionResult_t(results[1].GetEntry(), kSessionError, 5, "first broke");
    results[2] = SessionResult_t(results[2].GetEntry(), kSessionError, 77, "second broke");
    RunTask("t1", results);

    EXPECT_EQ(AnswerTo().name, "endtask");
    const auto routes = state.Routes();
    ASSERT_EQ(routes.size(), 1u);
    const AgentMessage_t& response = routes[0].message;
    EXPECT_EQ(response.GetResponseTo(), "m-1");
    EXPECT_EQ(response.GetResponseStatus(), "DeliveryFailed");
    EXPECT_EQ(
        response.GetMessageData(),
        R"({"errorCode":77,"errorMessage":"virtual ywAsyncRpcCommon::AgentMessage_ptr_t )"
        R"(AgentTaskHandlerBase::ProcessResults(ywAsyncRpcCommon::SessionResults_t&, )"
        R"(ywAsyncRpcCommon::AgentMessage_t&): Incoming data was corrupted [second broke]"})");
    EXPECT_TRUE(routes[0].sendFailureResponse);
    EXPECT_FALSE(routes[0].notifyWpc);
}

TEST_F(HandlerBase, AnAttachmentNameThatIsNoPlainFileNameFailsTheMessage) {
    int round = 0;
    for (const std::string& name : {std::string("a\x01.txt"), std::string("dir/.."),
                                    std::string("tab\there"), std::string("nul\0x", 5)}) {
        SCOPED_TRACE(name);
        const std::string taskId = "t" + std::to_string(++round);
        RunTask(taskId, Task(taskId, {Properties(MessageProperties("m-" + taskId)),
                                      Attachment(name, "data")}));
        EXPECT_EQ(AnswerTo().name, "endtask");
        auto routes = state.Routes();
        ASSERT_EQ(routes.size(), 1u);
        const zv::rjson error = zv::rjson::parse(routes[0].message.GetMessageData());
        EXPECT_EQ(error.at("errorCode").value().GetUint64(), 22u);
        const std::string text = error.at("errorMessage").to_string();
        EXPECT_EQ(text.rfind("virtual void AgentTaskHandlerBase::execute(): ", 0), 0u) << text;
        // The name ends at a NUL in the guard's text.
        EXPECT_NE(text.find("Error processing message file [" + name.substr(0, 3)),
                  std::string::npos)
            << text;
        routes.clear();
        state.ClearRoutes();
        EXPECT_EQ(FoldersUnderMessageData(), 0u);
    }
}

TEST_F(HandlerBase, CompleteTaskAnswersOnce) {
    AMS2AgentTaskHandler handler(state, &agent, kPluginDevice, "t9");
    EXPECT_TRUE(handler.CompleteTask(0, "x"));
    EXPECT_FALSE(handler.CompleteTask(0, ""));
    const Answer answer = AnswerTo();
    EXPECT_EQ(answer.name, "infraError");
    EXPECT_EQ(answer.code, "0");
    EXPECT_EQ(answer.text, "x");
    EXPECT_TRUE(zvtest::AnyLogContains("], ignoring error code [0], message []"));
}

TEST_F(HandlerBase, CompleteTaskAnswersOnceAlsoWhenTwoThreadsCallIt) {
    // Each round starts both calls together; between the check and the mark
    // of an answer there is a log line, room enough for the other call.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        AMS2AgentTaskHandler handler(state, &agent, kPluginDevice, "t" + std::to_string(round));
        std::atomic<int> ready{0};
        std::atomic<int> answered{0};
        auto call = [&] {
            ++ready;
            while (ready.load() < 2) {
            }
            if (handler.CompleteTask(0, utf_string())) ++answered;
        };
        std::thread other(call);
        call();
        other.join();
        EXPECT_EQ(answered.load(), 1);
        EXPECT_EQ(TakeQueued(agentQP, kPluginDevice).size(), 1u);
    }
}

TEST_F(HandlerBase, TheOriginComesFromTheTransportNotFromTheMessage) {
    state.plugins.Add("q", {true, "Q.YWWP", ""});
    // The local HTTP server's mode: off, plain HTTP, HTTPS.
    enum Http { Off, Plain, Https };
    const struct {
        const char* device;
        bool overServerConnection;
        Http http;
        MessageOrigin_t::Kind kind;
        const char* pluginId;
        bool authenticated;
    } cases[] = {
        {kPluginDevice, false, Https, MessageOrigin_t::Kind::Plugin, "p", false},
        {"q.ywwp", false, Off, MessageOrigin_t::Kind::Plugin, "q", false},
        {"server-1.ZUR", false, Https, MessageOrigin_t::Kind::Server, "", true},
        {"server-1.ZUR", false, Plain, MessageOrigin_t::Kind::Server, "", false},
        {"server-1.AMSF", false, Off, MessageOrigin_t::Kind::Server, "", false},
        {"stranger.YWWP", false, Https, MessageOrigin_t::Kind::Unknown, "", false},
        {"server-1.ZUR", true, Plain, MessageOrigin_t::Kind::Server, "", true},
        {kPluginDevice, true, Off, MessageOrigin_t::Kind::Server, "", true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + (c.overServerConnection ? " async" : " sync") +
                     " http mode " + std::to_string(c.http));
        state.httpServer = c.http != Off;
        state.httpsServer = c.http == Https;
        const std::string taskId = "t" + std::to_string(++round);
        // The message claims to come from the agent service on the server.
        CPropertyMap claims = MessageProperties("m-" + taskId);
        claims.Set("SenderId", "AgentService");
        claims.Set("SourceEndpointId", "server-1.ZUR");
        RunTask(taskId, Task(taskId, {Properties(claims)}), c.device,
                c.overServerConnection ? &serverSide : &agent);
        const auto routes = state.Routes();
        ASSERT_EQ(routes.size(), 1u);
        const MessageOrigin_t& origin = routes[0].message.GetOrigin();
        EXPECT_EQ(origin.kind, c.kind);
        EXPECT_EQ(origin.pluginId, c.pluginId);
        EXPECT_EQ(origin.senderDeviceId, c.device);
        EXPECT_EQ(origin.authenticatedChannel, c.authenticated);
        state.ClearRoutes();
    }
}

}  // namespace
