// The built-in task handlers: the handler base's log lines, the empty final
// answer of the basic and ping handlers, and the command handler with its
// task-ID lists, its name rules and its device scoping.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "taskmanager_test_support.h"

namespace {

using namespace ywAsyncRpcCommon;
using namespace rpctest;
using zvtest::AnyLogContains;
using zvtest::LinesContaining;

// Records the IDs that commands cancel, in place of removing tasks.
class RecordingCommandHandler : public CommandTaskHandler {
public:
    using CommandTaskHandler::CommandTaskHandler;
    void Cancel(const utf_string& taskId) override { canceled.push_back(taskId); }
    std::vector<std::string> canceled;
};

// A line up to the timing of the result it prints, which changes with each
// call of the result's ToString.
std::string UpToTiming(const std::string& text) {
    return text.substr(0, text.find(", elapsed ["));
}

CPropertyMap CommandProperties() {
    return CPropertyMap{{kTaskHandlerProperty, kCommandHandlerName}};
}

// A command payload as the receiving side's queue processor reports it.
SessionResult_t CommandResult(const CPropertyMap& payload) {
    CPropertyMap properties = CommandProperties();
    properties.Set(kTaskDataTypeProperty, kTaskDataTypeXml);
    return Received(MapData(payload, "command", properties));
}

// The server-side task manager with both clients connected; handlers are
// called directly, and what they send stays in the server's queues.
class CommandHandlerTest : public TaskPairTest {
protected:
    void SetUp() override {
        TaskPairTest::SetUp();
        Exchanges(1);
        Exchanges(1, &otherQP, kOtherClientId);
        ASSERT_TRUE(serverQP.IsClientConnected(kClientId));
        ASSERT_TRUE(serverQP.IsClientConnected(kOtherClientId));
    }
    void TearDown() override {
        otherQP.Stop(1000);
        TaskPairTest::TearDown();
    }

    // A received task of the first client on the server.
    utf_string ReceivedTaskOfFirstClient(const utf_string& taskId) {
        EXPECT_TRUE(server.GetOrCreateReceivedTask(kClientId, taskId, kRecorderName, true));
        return taskId;
    }
    // A send task of the server to the first client.
    utf_string SendTaskToFirstClient() {
        return server
            .CreateSendTask(std::make_shared<KeepingCallback>(&server, kClientId, kRecorderName))
            ->GetData()
            .GetTaskId();
    }
    // Runs the command as the device sends it, through the virtual table.
    void Run(const utf_string& deviceId, const CPropertyMap& payload,
             CommandTaskHandler* handler = nullptr) {
        CommandTaskHandler own(&server, deviceId, "");
        CommandTaskHandler& target = handler ? *handler : own;
        ReceivedTaskData task(&server, deviceId, kCommandHandlerName);
        EXPECT_TRUE(target.OnReceived(task, deviceId, CommandResult(payload)));
    }
    // The data objects the server queued for the device: their task IDs and
    // names, or their command and first task ID; sorted.
    std::vector<std::string> QueuedFor(const utf_string& deviceId) {
        std::vector<std::string> found;
        for (const auto& data : TakeQueued(serverQP, deviceId)) {
            const auto& properties = data->GetProperties();
            if (properties.GetValue(kTaskHandlerProperty) == kCommandHandlerName) {
                const auto content = ContentOf(data);
                found.push_back(content.GetValue(kCommandKey) + ":" +
                                content.GetValue(kCommandTaskIdKey));
            } else {
                found.push_back(data->GetName() + ":" + properties.GetValue(kTaskIdProperty));
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    ClientQueueProcessorImpl otherQP{"OtherQP"};
    TestTaskManager other{&otherQP};
};

TEST_F(CommandHandlerTest, TaskIdListsFollowTheIndexRules) {
    struct Case {
        const char* name;
        CPropertyMap payload;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"gap ends the list",
         {{"tmTaskID", "A"}, {"tmTaskID1", "B"}, {"tmTaskID3", "D"}},
         {"A", "B"}},
        {"index 0 without plain key", {{"tmTaskID0", "A"}, {"tmTaskID1", "B"}}, {"A", "B"}},
        {"empty plain key", {{"tmTaskID", ""}, {"tmTaskID0", "A"}}, {"A"}},
        {"plain key wins over index 0",
         {{"tmTaskID", "A"}, {"tmTaskID0", "Z"}, {"tmTaskID1", "B"}},
         {"A", "B"}},
        {"empty indexed value",
         {{"TMTASKID", "A"}, {"tmtaskid1", ""}, {"tmTaskID2", "C"}},
         {"A", "", "C"}},
        {"no IDs", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCommandHandler handler(&server, kClientId, "");
        CPropertyMap payload = c.payload;
        payload.Set("tmCommand", "Cancel");
        Run(kClientId, payload, &handler);
        EXPECT_EQ(handler.canceled, c.ids);
    }
}

TEST_F(CommandHandlerTest, KeysIgnoreCaseButCommandNamesDoNot) {
    struct Case {
        CPropertyMap payload;
        bool executed;
        const char* warning;
    };
    const Case cases[] = {
        {{{"TMCOMMAND", "Cancel"}, {"tmTaskID", "A"}}, true, nullptr},
        {{{"tmCommand", "cancel"}, {"tmTaskID", "A"}}, false, ", Unrecognized Command [cancel]"},
        {{{"tmCommand", ""}, {"tmTaskID", "A"}}, false, ", Unrecognized Command []"},
        {{{"tmTaskID", "A"}}, false, ", Unrecognized Command []"},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        RecordingCommandHandler handler(&server, kClientId, "");
        Run(kClientId, c.payload, &handler);
        EXPECT_EQ(handler.canceled.size(), c.executed ? 1u : 0u);
        if (c.warning) {
            const auto lines = LinesContaining(c.warning);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, ywCore::logger::warning);
            EXPECT_EQ(lines[0].text, "deviceID [client-1], TaskID []" + std::string(c.warning));
        }
    }
    EXPECT_TRUE(QueuedFor(kClientId).empty()) << "commands are never answered";
}

TEST_F(CommandHandlerTest, ACommandCarryingATaskIdIsAnsweredAndNotExecuted) {
    const utf_string live = ReceivedTaskOfFirstClient("11111111-aaaa-4aaa-8aaa-000000000001");
    RecordingCommandHandler handler(&server, kClientId, "task-7");
    ReceivedTaskData task(&server, kClientId, kCommandHandlerName);
    zvtest::ClearLog();
    EXPECT_TRUE(handler.OnReceived(task, kClientId,
                                   CommandResult({{"tmCommand", "Cancel"}, {"tmTaskID", live}})));
    EXPECT_TRUE(handler.canceled.empty());
    const auto queued = TakeQueued(serverQP, kClientId);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->GetProperties().GetValue(kTaskIdProperty), "task-7");
    EXPECT_EQ(queued[0]->GetProperties().GetValue(kTaskCompletedProperty), "1");
    EXPECT_TRUE(ContentOf(queued[0]).empty());
    const auto warnings =
        LinesContaining("deviceID [client-1], TaskID [task-7], result deviceID [");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0].level, ywCore::logger::warning);

    // The real handler leaves the task alone as well.
    CommandTaskHandler real(&server, kClientId, "task-8");
    EXPECT_TRUE(real.OnReceived(task, kClientId,
                                CommandResult({{"tmCommand", "Cancel"}, {"tmTaskID", live}})));
    EXPECT_TRUE(server.GetReceivedTask(live));
}

TEST_F(CommandHandlerTest, UnreadableCommandDataIsRefused) {
    CommandTaskHandler handler(&server, kClientId, "");
    ReceivedTaskData task(&server, kClientId, kCommandHandlerName);
    const SessionResult_t failures[] = {
        Received(MapData({{"tmCommand", "Cancel"}}, "c", CommandProperties()), 5),
        Received(MapData({{"tmCommand", "Cancel"}}, "c", CommandProperties())),  // no "xml" type
    };
    for (const auto& result : failures) {
        zvtest::ClearLog();
        EXPECT_FALSE(handler.OnReceived(task, kClientId, result));
        const auto lines = LinesContaining("] - failed to parse command data");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text,
                  "deviceID [client-1], TaskID [], result deviceID [client-1] - failed to parse "
                  "command data");
    }
}

TEST_F(CommandHandlerTest, CancelRemovesOnlyTasksOfTheSendingDevice) {
    const utf_string mine = ReceivedTaskOfFirstClient("11111111-aaaa-4aaa-8aaa-000000000002");
    zvtest::ClearLog();
    Run(kOtherClientId, {{"tmCommand", "Cancel"}, {"tmTaskID", Upper(mine)}});
    ASSERT_TRUE(server.GetReceivedTask(mine)) << "another device cannot cancel it";
    const auto refused = LinesContaining("refused, task device ID [");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, ywCore::logger::warning);
    EXPECT_EQ(refused[0].text, "deviceID [client-2], TaskID [], canceling TaskID [" + Upper(mine) +
                                   "] refused, task device ID [client-1]");
    EXPECT_TRUE(HandlerLog::Get().Of("canceled").empty());

    // The device itself may, whatever the case of its ID.
    Run(Upper(kClientId), {{"tmCommand", "Cancel"}, {"tmTaskID", mine}});
    EXPECT_FALSE(server.GetReceivedTask(mine));
    EXPECT_EQ(HandlerLog::Get().Of("canceled").size(), 1u);
    EXPECT_TRUE(AnyLogContains("deviceID [CLIENT-1], TaskID [], canceling TaskID [" + mine + "]"));
    // An unknown ID only logs.
    Run(kClientId, {{"tmCommand", "Cancel"}, {"tmTaskID", "no-such-task"}});
    EXPECT_TRUE(AnyLogContains("task ID [no-such-task] was not found."));
}

TEST_F(CommandHandlerTest, CheckSendTasksCancelsWhatThisDeviceDoesNotHoldFromTheSender) {
    const utf_string held = ReceivedTaskOfFirstClient("11111111-aaaa-4aaa-8aaa-000000000003");
    Run(kClientId, {{"tmCommand", "CheckSendTasks"}, {"tmTaskID", held}, {"tmTaskID1", "gone"}});
    EXPECT_EQ(QueuedFor(kClientId), std::vector<std::string>{"infraError:gone"});

    // The same IDs from another device: the first device's task is not
    // the second device's, so both get cancel results, to the second device.
    Run(kOtherClientId,
        {{"tmCommand", "CheckSendTasks"}, {"tmTaskID", held}, {"tmTaskID1", "gone"}});
    EXPECT_EQ(QueuedFor(kOtherClientId),
              (std::vector<std::string>{"infraError:" + held, "infraError:gone"}));
    EXPECT_TRUE(QueuedFor(kClientId).empty());
    EXPECT_TRUE(server.GetReceivedTask(held));
}

TEST_F(CommandHandlerTest, CheckReceivedTasksCancelsWhatThisDeviceDoesNotSendToTheSender) {
    const utf_string sending = SendTaskToFirstClient();
    Run(kClientId,
        {{"tmCommand", "CheckReceivedTasks"}, {"tmTaskID", "gone"}, {"tmTaskID1", Upper(sending)}});
    EXPECT_EQ(QueuedFor(kClientId), std::vector<std::string>{"Cancel:gone"});

    Run(kOtherClientId, {{"tmCommand", "CheckReceivedTasks"}, {"tmTaskID", sending}});
    EXPECT_EQ(QueuedFor(kOtherClientId), std::vector<std::string>{"Cancel:" + sending});
    EXPECT_TRUE(QueuedFor(kClientId).empty());
    EXPECT_TRUE(server.GetSendTask(sending));
}

TEST_F(CommandHandlerTest, CommandsFromASecondDeviceLeaveTheFirstDevicesTasksAlone) {
    // Both devices really send their commands through the queue processors.
    const utf_string received = ReceivedTaskOfFirstClient("11111111-aaaa-4aaa-8aaa-000000000004");
    const utf_string sending = SendTaskToFirstClient();
    for (const char* command : {"Cancel", "CheckSendTasks", "CheckReceivedTasks"}) {
        const utf_string id = std::string(command) == "CheckReceivedTasks" ? sending : received;
        otherQP.Send(kServerId, MapData({{"tmCommand", command}, {"tmTaskID", id}}, "cmd",
                                        CPropertyMap{{kTaskHandlerProperty, kCommandHandlerName},
                                                     {kTaskDataTypeProperty, "xml"}}));
    }
    Exchanges(3, &otherQP, kOtherClientId);
    EXPECT_TRUE(AnyLogContains("canceling TaskID [" + received + "] refused"));
    EXPECT_TRUE(server.GetReceivedTask(received));
    EXPECT_TRUE(server.GetSendTask(sending));
    EXPECT_TRUE(HandlerLog::Get().Of("canceled").empty());
    EXPECT_TRUE(QueuedFor(kClientId).empty()) << "nothing goes to the first device";
}

TEST_F(CommandHandlerTest, HandlerBaseLogLines) {
    PingTaskHandler ping(&server, "dev-9", "t-9");
    TaskHandlerBase& handler = ping;
    EXPECT_EQ(handler.ToString(), "deviceID [dev-9], TaskID [t-9]");
    ReceivedTaskData task(&server, "dev-9", kPingHandlerName);
    const auto ok = Received(MapData({}, "r"));
    const auto failed = Received(MapData({}, "r"), 4);
    zvtest::ClearLog();
    EXPECT_FALSE(handler.OnSent(task, "dev-8", ok));
    EXPECT_FALSE(handler.OnSent(task, "dev-8", failed));
    handler.OnTaskCreated(task);
    handler.OnSetCanceled(task);
    const auto lines = zvtest::TakeLog();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].level, ywCore::logger::verbose);
    EXPECT_EQ(UpToTiming(lines[0].text),
              UpToTiming("deviceID [dev-9], TaskID [t-9], result deviceID [dev-8], result: " +
                         ok.ToString()));
    EXPECT_EQ(lines[1].level, ywCore::logger::error);
    EXPECT_EQ(UpToTiming(lines[1].text),
              UpToTiming("deviceID [dev-9], TaskID [t-9], result deviceID [dev-8], result: " +
                         failed.ToString()));
    EXPECT_EQ(lines[2].text, "deviceID [dev-9], TaskID [t-9]");
    EXPECT_EQ(lines[3].text, "deviceID [dev-9], TaskID [t-9]");
    EXPECT_TRUE(TakeQueued(serverQP, "dev-8").empty()) << "the defaults send nothing";
}

TEST_F(CommandHandlerTest, BasicHandlerAnswersTasksOnly) {
    BasicTaskHandler handler(&server, "dev-1", "t-1");
    ReceivedTaskData task(&server, "dev-1", "any");
    // Whatever the result's status, a task is answered, to the result's
    // device.
    EXPECT_TRUE(handler.OnReceived(task, "dev-2", Received(MapData({}, "r"), 3)));
    const auto queued = TakeQueued(serverQP, "dev-2");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->GetProperties().GetValue(kTaskIdProperty), "t-1");
    EXPECT_EQ(queued[0]->Length(), 0u);

    BasicTaskHandler taskless(&server, "dev-1", "");
    zvtest::ClearLog();
    EXPECT_FALSE(taskless.OnReceived(task, "dev-2", Received(MapData({}, "r"))));
    EXPECT_TRUE(zvtest::CapturedLog().empty());
    EXPECT_TRUE(TakeQueued(serverQP, "dev-2").empty());
}

}  // namespace
