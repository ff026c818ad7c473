// Blocking send tasks: the waits with their time-outs and shutdown, DoSend
// end to end between two task managers, the judging of results, the send
// work on a pool, and the ping.
#include <gtest/gtest.h>

#include "AsyncRpcCommon/tasks/SimpleSendTask.h"
#include "core/threading/ThreadpoolDynamic.h"
#include "sendtasks_test_support.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;

class SimpleSendTaskTest : public TaskPairTest {
protected:
    std::shared_ptr<SimpleCallbackBase> Callback(const utf_string& handler = kRecorderName) {
        return std::make_shared<SimpleCallbackBase>(&client, kServerId, handler);
    }
    // Exchanges until the event is set.
    void ExchangeUntilSet(const ywCore::event_handle_t& event) {
        ASSERT_TRUE(ExchangeUntil([&] { return IsSet(event); }));
    }
    bool NoSendTasks() {
        TaskManager::DevicesTasks_t tasks;
        client.GetSendTasks(tasks);
        return tasks.empty();
    }
    // The server's answer to the task of the data object.
    void Answer(const IDataExchange_ptr_t& data, const CPropertyMap& content, bool completed,
                const CPropertyMap& properties = CPropertyMap()) {
        server.SendTaskResultProperties(kClientId, data->GetProperties().GetValue(kTaskIdProperty),
                                        content, completed, "answer", properties);
    }
};

TEST_F(SimpleSendTaskTest, WaitEndsWithTheEventTheShutdownOrTheTimeOut) {
    struct Case {
        const char* name;
        bool setEvent;
        bool setShutdown;
        bool emptyEvent;
        DWORD expected;
    };
    const Case cases[] = {
        {"event", true, false, false, 0},
        {"shutdown", false, true, false, 1},
        {"time-out", false, false, false, WAIT_TIMEOUT},
        {"no event", false, false, true, WAIT_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSendTask task(Callback(), INFINITE, INFINITE, INFINITE);
        ywCore::manualresetevent event(c.setEvent);
        if (c.setShutdown) task.shutdown.set();
        const auto handle = c.emptyEvent ? ywCore::event_handle_t() : event.GetHandle();
        EXPECT_EQ(task.Wait(handle, 20, "t-1", false), c.expected);
        if (c.expected == 0) continue;
        const w32_exception e = Failure([&] { task.Wait(handle, 20, "t-1", true); });
        EXPECT_EQ(e.GetErrorCode(), c.expected);
        EXPECT_NE(std::string(e.what()).find(" - taskID [t-1] , deviceID [server-1] - wait "
                                             "completed, wait result [" +
                                             std::to_string(c.expected) + "], throw flag [1]"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(AnyLogContains("taskID [t-1] , deviceID [server-1] - shutdown was requested."));

    // Without a shutdown event the wait is on the given event alone.
    TestSendTask task(Callback(), INFINITE, INFINITE, INFINITE);
    task.provideShutdown = false;
    ywCore::manualresetevent event(true);
    EXPECT_EQ(task.Wait(event.GetHandle(), 20, "t-2", true), 0u);
    EXPECT_TRUE(AnyLogContains(
        "taskID [t-2] , deviceID [server-1], wait timeout [20] ms, shutdown event was not "
        "provided."));
    EXPECT_TRUE(
        AnyLogContains("wait result [0], throw flag [1], wait timeout [20] ms, wait "
                       "count [1], Elapsed ["));
}

TEST_F(SimpleSendTaskTest, DoSendOpensTheTaskWithTheFirstObjectAndClosesItWithTheLast) {
    clientQP.AddCache(kServerId);
    for (const std::size_t count : {std::size_t{3}, std::size_t{1}}) {
        SCOPED_TRACE(count);
        HandlerLog::Get().Reset();
        HandlerLog::Get().mode = HandlerMode::Keep;
        const auto callback = Callback();
        TestSendTask task(callback, INFINITE, INFINITE, INFINITE);
        datafiles_t files;
        for (std::size_t i = 0; i < count; ++i) {
            files.push_back(MapData({{"n", std::to_string(i)}}, "part" + std::to_string(i)));
        }
        task.beforeWait = [&](const ywCore::event_handle_t& event) {
            if (event == callback->GetTaskCompletedEvent()) {
                Answer(files.front(), {{"done", "1"}}, true);
            }
            ExchangeUntilSet(event);
        };
        const auto waits = task.DoSend(files, false);
        EXPECT_EQ(waits, std::make_pair(DWORD{0}, DWORD{0}));
        EXPECT_EQ(task.GetSendStatus(), 1);
        EXPECT_EQ(task.GetErrorCode(), 0u);

        std::size_t index = 0;
        for (const auto& data : files) {
            const CPropertyMap& properties = data->GetProperties();
            EXPECT_EQ(properties.GetValue(kTaskCreateProperty), index == 0 ? "1" : "0");
            EXPECT_EQ(properties.Has("AllSent"), index + 1 == count) << index;
            if (index + 1 == count) {
                EXPECT_EQ(properties.GetValue("allsent"), "1");
            }
            ++index;
        }
        // All of them reached the one task on the server; the client's task
        // is gone.
        EXPECT_EQ(HandlerLog::Get().Of("made").size(), 1u);
        EXPECT_EQ(HandlerLog::Get().Of("received").size(), count);
        EXPECT_TRUE(NoSendTasks());
    }
}

TEST_F(SimpleSendTaskTest, DoSendToADeviceThatIsNotConnectedSendsNothingUnlessTold) {
    TestSendTask task(Callback(), INFINITE, INFINITE, INFINITE);
    const auto data = MapData({{"k", "v"}});
    EXPECT_EQ(task.DoSend(data, false), std::make_pair(WAIT_TIMEOUT, WAIT_TIMEOUT));
    EXPECT_TRUE(task.Waits().empty());
    EXPECT_TRUE(TakeQueued(clientQP, kServerId).empty());
    EXPECT_TRUE(NoSendTasks());
    EXPECT_EQ(task.GetSendStatus(), 0);
    EXPECT_EQ(task.GetErrorCode(), 107u);
    EXPECT_EQ(task.GetResults().GetValue(kTaskErrorKey),
              "DoSend aborted: deviceID [server-1] was not connected");
    EXPECT_TRUE(AnyLogContains("DoSend aborted: deviceID [server-1] was not connected"));

    task.fakeWaits = true;
    std::size_t queued = 0;
    task.beforeWait = [&](const ywCore::event_handle_t&) {
        queued += TakeQueued(clientQP, kServerId).size();
    };
    EXPECT_EQ(task.DoSend(data, true), std::make_pair(DWORD{0}, DWORD{0}));
    EXPECT_EQ(queued, 1u);
    EXPECT_EQ(task.GetSendStatus(), 1);
    EXPECT_EQ(task.GetErrorCode(), 0u);
}

TEST_F(SimpleSendTaskTest, TotalTimeOutIsOneBudgetForBothWaits) {
    clientQP.AddCache(kServerId);
    // The sent wait uses up about 300 ms of a total of 5000.
    TestSendTask budget(Callback(), 2000, 1000, 5000);
    budget.fakeWaits = true;
    ywCore::manualresetevent never(false);
    bool first = true;
    budget.beforeWait = [&](const ywCore::event_handle_t&) {
        if (first) ywCore::WaitForSingleEvent(never.GetHandle(), 300);
        first = false;
    };
    budget.DoSend(MapData({}), false);
    auto waits = budget.Waits();
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_LE(waits[0].timeout, 5000u);
    EXPECT_GT(waits[0].timeout, 4000u);
    EXPECT_LE(waits[1].timeout, waits[0].timeout - 300);
    EXPECT_GT(waits[1].timeout, 2500u);

    // Without a total, each wait gets its own time-out exactly.
    TestSendTask separate(Callback(), 2000, 1000, INFINITE);
    separate.fakeWaits = true;
    separate.DoSend(MapData({}), false);
    waits = separate.Waits();
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].timeout, 1000u);
    EXPECT_EQ(waits[1].timeout, 2000u);
}

TEST_F(SimpleSendTaskTest, TimeOutAndShutdownThrowTheWaitResultAndRemoveTheTask) {
    clientQP.AddCache(kServerId);
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown);
        TestSendTask task(Callback(), INFINITE, 50, INFINITE);
        if (shutdown) task.shutdown.set();
        const w32_exception e = Failure([&] { task.DoSend(MapData({}), false); });
        EXPECT_EQ(e.GetErrorCode(), shutdown ? 1u : WAIT_TIMEOUT);
        EXPECT_EQ(task.GetSendStatus(), 0);
        EXPECT_TRUE(NoSendTasks());
    }
}

TEST_F(SimpleSendTaskTest, ASecondUnansweredSendOnTheSameTaskTimesOut) {
    clientQP.AddCache(kServerId);
    const auto callback = Callback();
    TestSendTask task(callback, 100, 5000, INFINITE);
    task.beforeWait = [&](const ywCore::event_handle_t& event) { ExchangeUntilSet(event); };
    EXPECT_EQ(task.DoSend(MapData({}, "first"), false), std::make_pair(DWORD{0}, DWORD{0}));
    EXPECT_EQ(task.GetSendStatus(), 1);

    // The second task is delivered but never answered: its completed event
    // must not still be set from the first.
    HandlerLog::Get().mode = HandlerMode::Keep;
    task.beforeWait = [&](const ywCore::event_handle_t& event) {
        if (event == callback->GetSentCompletedEvent()) ExchangeUntilSet(event);
    };
    const w32_exception e = Failure([&] { task.DoSend(MapData({}, "second"), false); });
    EXPECT_EQ(e.GetErrorCode(), WAIT_TIMEOUT);
    EXPECT_EQ(task.GetSendStatus(), 0);
    EXPECT_TRUE(NoSendTasks());
}

TEST_F(SimpleSendTaskTest, EveryResultIsJudgedAndTheFailureIsKeptWithSecretsCensored) {
    HandlerLog::Get().mode = HandlerMode::Keep;
    clientQP.AddCache(kServerId);
    const auto callback = Callback();
    TestSendTask task(callback, INFINITE, INFINITE, INFINITE);
    const auto data = MapData({});
    task.beforeWait = [&](const ywCore::event_handle_t& event) {
        if (event == callback->GetTaskCompletedEvent()) {
            // An error document that also carries a secret.
            Answer(data,
                   {{kTaskErrorKey, "refused"}, {kTaskErrorCodeKey, "77"}, {"pwd", "hunter2"}},
                   false, {{kTaskDataErrorProperty, "1"}});
            Answer(data, {{"fine", "1"}}, true);
        }
        ExchangeUntilSet(event);
    };
    EXPECT_EQ(task.DoSend(data, false), std::make_pair(DWORD{0}, DWORD{0}));
    EXPECT_EQ(task.GetSendStatus(), 0);
    EXPECT_EQ(task.GetErrorCode(), 77u);
    const CPropertyMap results = task.GetResults();
    EXPECT_EQ(results.GetValue(kTaskErrorKey), "refused");
    EXPECT_EQ(results.GetValue("pwd"), "hunter2");
    EXPECT_FALSE(results.Has("fine"));
    EXPECT_TRUE(AnyLogContains("device ID [server-1], returns [0]"));
    EXPECT_TRUE(AnyLogContains("device ID [server-1], returns [1]"));
    EXPECT_TRUE(AnyLogContains("key=[pwd], value=[*censored*]"));
    EXPECT_FALSE(AnyLogContains("hunter2", zvtest::Part::Full));
}

TEST_F(SimpleSendTaskTest, ResultAsPropertyMapLeavesTheResultsAloneAndCensorsSecrets) {
    TestSendTask task(Callback(), INFINITE, INFINITE, INFINITE);
    task.SetResults({{"kept", "1"}});
    const CPropertyMap properties{{kTaskDataTypeProperty, kTaskDataTypeXml}};
    SessionResult_t good = Received(MapData({{"a", "1"}, {"apiKey", "s3cret"}}, "r", properties));
    CPropertyMap map;
    EXPECT_TRUE(task.ProcessResultAsPropertyMap(good, map));
    EXPECT_EQ(map.GetValue("a"), "1");
    EXPECT_TRUE(AnyLogContains("device ID [server-1], result [1]"));
    EXPECT_TRUE(
        AnyLogContains("Recorder key=[a], value=[1]??Recorder key=[apiKey], "
                       "value=[*censored*]"));
    EXPECT_FALSE(AnyLogContains("s3cret", zvtest::Part::Full));

    SessionResult_t failed = Received(MapData({}, "r"), 5);
    EXPECT_FALSE(task.ProcessResultAsPropertyMap(failed, map));
    EXPECT_TRUE(AnyLogContains("device ID [server-1], result [0]"));
    const CPropertyMap results = task.GetResults();
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(results.GetValue("kept"), "1");
}

TEST_F(SimpleSendTaskTest, SendWorkRunsOnAPoolAndReportsOnlyThroughItsOutcome) {
    ywCore::ThreadpoolDynamic pool("SendWorkPool", 1, 2, 8, nullptr);
    pool.start();

    // Not connected: the outcome is the error map.
    auto notConnected = std::make_shared<SimpleSendTaskWork>(Callback(), MapData({}));
    pool.submitwork(notConnected);
    ASSERT_EQ(ywCore::WaitForSingleEvent(notConnected->GetCompletionEvent(), 10000), 0u);
    EXPECT_EQ(notConnected->GetSendStatus(), 0);
    EXPECT_EQ(notConnected->GetErrorCode(), 107u);

    // A callback without a task manager ends in the work's error line.
    auto orphan = std::make_shared<SimpleSendTaskWork>(nullptr, kServerId, "h", MapData({}));
    pool.submitwork(orphan);
    ASSERT_EQ(ywCore::WaitForSingleEvent(orphan->GetCompletionEvent(), 10000), 0u);
    EXPECT_TRUE(AnyLogContains("exception. Error code: 0x6f5 - "));

    // A work that waits for an answer without limit ends when the pool shuts
    // down.
    clientQP.AddCache(kServerId);
    auto waiting =
        std::make_shared<WatchedWaits<SimpleSendTaskWork>>(Callback(), MapData({}, "unanswered"));
    ywCore::manualresetevent inWait(false);
    waiting->beforeWait = [&](const ywCore::event_handle_t&) { inWait.set(); };
    pool.submitwork(waiting);
    ASSERT_EQ(ywCore::WaitForSingleEvent(inWait.GetHandle(), 10000), 0u);
    EXPECT_TRUE(pool.shutdown(10000));
    EXPECT_EQ(ywCore::WaitForSingleEvent(waiting->GetCompletionEvent(), 0), 0u);
    EXPECT_TRUE(AnyLogContains("exception. Error code: 0x1 - "));
    EXPECT_EQ(waiting->GetSendStatus(), 0);
    EXPECT_TRUE(NoSendTasks());
}

TEST_F(SimpleSendTaskTest, PingSucceedsOnlyWhenAnsweredWithoutErrorThroughASimpleCallback) {
    clientQP.AddCache(kServerId);
    TestPingTask ping(&client, kServerId, 5000, 5000);
    ping.beforeWait = [&](const ywCore::event_handle_t& event) { ExchangeUntilSet(event); };
    EXPECT_TRUE(ping.Run(true));
    EXPECT_TRUE(AnyLogContains("] , deviceID [server-1] - ping returns [SUCCESS]"));
    EXPECT_TRUE(NoSendTasks());

    // A ping that nobody answers fails, also on a callback whose first ping
    // was answered.
    TestPingTask quiet(&client, kServerId, 30, 30);
    EXPECT_FALSE(quiet.Run(false));
    EXPECT_EQ(Failure([&] { quiet.Run(true); }).GetErrorCode(), WAIT_TIMEOUT);
    TestPingTask again(ping.GetCallback(), 30, 30);
    EXPECT_FALSE(again.Run(false));
    EXPECT_TRUE(AnyLogContains("] , deviceID [server-1] - ping returns [FAILURE]"));
    EXPECT_TRUE(NoSendTasks());

    // Answered, but through a callback of another kind.
    TestPingTask other(std::make_shared<KeepingCallback>(&client, kServerId, kPingHandlerName),
                       5000, 5000);
    other.beforeWait = [&](const ywCore::event_handle_t& event) { ExchangeUntilSet(event); };
    EXPECT_FALSE(other.Run(true));
    EXPECT_EQ(other.Waits().back().result, 0u);
}

}  // namespace
