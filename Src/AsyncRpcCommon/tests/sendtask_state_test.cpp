// The state of one send task: send statuses, the sent-completed and
// task-completed events of its callback, and the results it keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/tasks/SendTaskData.h"
#include "core/threading/EventPrimitive.h"
#include "log_capture.h"

namespace {

using namespace ywAsyncRpcCommon;
using Status = SendTaskData::SendStatus_t;

bool EventIsSet(const ywCore::event_handle_t& event) {
    return neosmart::IsEventSet(event.get());
}

// Records every call; OnReceived takes results when told to.
class RecordingCallback : public ISendTaskCallback {
public:
    ywAsyncRpcCommon::TaskManager* TaskManager() override { return nullptr; }
    utf_string GetDeviceId() override { return "Dev-1"; }
    utf_string GetTargetHandler() override { return "handler_x"; }
    bool OnSent(SendTaskData&, const utf_string& deviceId, const SessionResult_t& r) override {
        sent.push_back(deviceId + ":" + std::to_string(r.GetErrorCode()));
        return true;
    }
    bool OnReceived(SendTaskData& data, const utf_string& deviceId, const SessionResult_t&,
                    bool completed) override {
        received.push_back(deviceId + ":" + (completed ? "1" : "0"));
        if (onReceived) onReceived(data);
        return takeResults;
    }
    ywCore::event_handle_t GetSentCompletedEvent() override {
        return noEvents ? nullptr : sentCompleted.GetHandle();
    }
    ywCore::event_handle_t GetTaskCompletedEvent() override {
        return noEvents ? nullptr : taskCompleted.GetHandle();
    }
    void OnTaskRemoved(SendTaskData& data) override { removed.push_back(data.GetTaskId()); }

    ywCore::manualresetevent sentCompleted;
    ywCore::manualresetevent taskCompleted;
    std::vector<std::string> sent, received, removed;
    bool takeResults = false;
    bool noEvents = false;
    std::function<void(SendTaskData&)> onReceived;
};

SessionResult_t Result(const std::string& name, std::int64_t code = 0) {
    auto data = std::make_shared<CMemoryData>(name);
    return SessionResult_t(std::make_shared<SessionEntry_t>(data, ""), kSessionReceived, code, "");
}

std::string NameOf(const SessionResult_t& r) {
    return r.GetEntry()->GetData()->GetName();
}

class SendTaskState : public zvtest::FreshLogCaptureTest {
protected:
    std::shared_ptr<RecordingCallback> cb = std::make_shared<RecordingCallback>();
    SendTaskData task{cb};

    Status StatusOf(const std::string& id) {
        SendTaskData::PendingFiles_t out;
        task.GetPendingFiles(out, false);
        return out.at(id);
    }
};

TEST_F(SendTaskState, StatusRecordsFollowTheOverwriteRule) {
    struct Case {
        std::vector<std::pair<Status, bool>> records;
        Status expected;
        std::int64_t queued;
    };
    const Case cases[] = {
        // Reported sent before Send recorded it as queued: stays Submitted.
        {{{SendTaskData::Submitted, true}, {SendTaskData::Queued, false}},
         SendTaskData::Submitted,
         1},
        {{{SendTaskData::Queued, false}, {SendTaskData::Failed, true}}, SendTaskData::Failed, 1},
        {{{SendTaskData::Queued, false}, {SendTaskData::Submitted, false}},
         SendTaskData::Queued,
         1},
        {{{SendTaskData::Failed, false},
          {SendTaskData::Queued, false},
          {SendTaskData::Queued, false}},
         SendTaskData::Failed,
         2},
    };
    for (const auto& c : cases) {
        SendTaskData data(std::make_shared<RecordingCallback>());
        for (const auto& record : c.records)
            data.SetSendStatus("id-1", record.first, record.second);
        SendTaskData::PendingFiles_t out;
        EXPECT_EQ(data.GetPendingFiles(out, false), 1u);
        EXPECT_EQ(out.at("id-1"), c.expected);
        EXPECT_EQ(data.GetQueuedCount(), c.queued);
    }
}

TEST_F(SendTaskState, DataIdsAreCaseSensitive) {
    task.SetSendStatus("abc", SendTaskData::Queued, false);
    task.SetSendStatus("ABC", SendTaskData::Submitted, true);
    EXPECT_EQ(StatusOf("abc"), SendTaskData::Queued);
    EXPECT_EQ(StatusOf("ABC"), SendTaskData::Submitted);
    EXPECT_FALSE(task.IsSentCompleted());
}

TEST_F(SendTaskState, SentCompletedEventFollowsTheStatuses) {
    const auto sent = cb->GetSentCompletedEvent();
    EXPECT_TRUE(task.IsSentCompleted());  // nothing recorded yet
    EXPECT_FALSE(EventIsSet(sent));       // but only a record moves the event

    task.SetSendStatus("early", SendTaskData::Submitted, true);
    EXPECT_TRUE(EventIsSet(sent));
    task.SetSendStatus("a", SendTaskData::Queued, false);
    EXPECT_FALSE(EventIsSet(sent)) << "the first Queued record takes the event down";
    task.SetSendStatus("b", SendTaskData::Queued, false);
    task.SetSendStatus("a", SendTaskData::Submitted, true);
    EXPECT_FALSE(EventIsSet(sent));
    EXPECT_FALSE(task.IsSentCompleted());
    task.SetSendStatus("b", SendTaskData::Failed, true);
    EXPECT_TRUE(EventIsSet(sent)) << "up again when the last one finishes";
    EXPECT_TRUE(task.IsSentCompleted());
    EXPECT_FALSE(EventIsSet(cb->GetTaskCompletedEvent()));
    EXPECT_FALSE(task.IsTaskCompleted());
}

TEST_F(SendTaskState, CompletionSetsBothEventsForGood) {
    task.SetSendStatus("a", SendTaskData::Queued, false);
    EXPECT_FALSE(EventIsSet(cb->GetSentCompletedEvent()));
    task.SetTaskCompleted();
    EXPECT_TRUE(task.IsTaskCompleted());
    EXPECT_TRUE(EventIsSet(cb->GetTaskCompletedEvent()));
    EXPECT_TRUE(EventIsSet(cb->GetSentCompletedEvent()));
    task.SetSendStatus("b", SendTaskData::Queued, false);
    EXPECT_TRUE(EventIsSet(cb->GetSentCompletedEvent())) << "a completed task counts as sent";
    task.SetTaskCompleted();
    EXPECT_TRUE(task.IsTaskCompleted());
}

// Completes the task on another thread at the moment a Queued record has
// found the task not sent completed, and gives it time to run.
std::atomic<SendTaskData*> g_completeOn{nullptr};
std::future<void> g_completer;

void CompletingSink(const char* text, std::uint64_t level, bool formatted) {
    zvtest::LogSink(text, level, formatted);
    if (text == nullptr || std::strstr(text, ", sent completed [0]") == nullptr) return;
    if (SendTaskData* data = g_completeOn.exchange(nullptr)) {
        g_completer = std::async(std::launch::async, [data] { data->SetTaskCompleted(); });
        g_completer.wait_for(std::chrono::milliseconds(200));
    }
}

TEST_F(SendTaskState, CompletionDuringAQueuedRecordLeavesTheSentEventSet) {
    // The Queued record decided to reset the event; completion arrives
    // before the reset. The event must end set.
    ywCore::logger::instance()->set_log_callback(&CompletingSink, false);
    g_completeOn = &task;
    task.SetSendStatus("a", SendTaskData::Queued, false);
    ASSERT_TRUE(g_completer.valid());
    g_completer.get();
    EXPECT_TRUE(task.IsTaskCompleted());
    EXPECT_TRUE(EventIsSet(cb->GetSentCompletedEvent()));
}

TEST_F(SendTaskState, ConcurrentRecordsEndSentCompleted) {
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                task.SetSendStatus(id, SendTaskData::Queued, false);
                task.SetSendStatus(id, i % 2 ? SendTaskData::Submitted : SendTaskData::Failed,
                                   true);
            }
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(task.GetQueuedCount(), 200);
    EXPECT_TRUE(task.IsSentCompleted());
    EXPECT_TRUE(EventIsSet(cb->GetSentCompletedEvent()));
}

TEST_F(SendTaskState, PendingFilesCopyAllAndClearOnlyFinished) {
    task.SetSendStatus("q", SendTaskData::Queued, false);
    task.SetSendStatus("s", SendTaskData::Submitted, true);
    task.SetSendStatus("f", SendTaskData::Failed, true);
    SendTaskData::PendingFiles_t out{{"other", SendTaskData::Unknown}, {"q", SendTaskData::Failed}};
    zvtest::ClearLog();
    EXPECT_EQ(task.GetPendingFiles(out, true), 3u);
    const SendTaskData::PendingFiles_t expected{{"other", SendTaskData::Unknown},
                                                {"q", SendTaskData::Queued},
                                                {"s", SendTaskData::Submitted},
                                                {"f", SendTaskData::Failed}};
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(zvtest::AnyLogContains(
        "Device ID [Dev-1], task ID [], handler [handler_x], pending returned [3], cleared [2]"));

    SendTaskData::PendingFiles_t left;
    EXPECT_EQ(task.GetPendingFiles(left, true), 1u);
    EXPECT_EQ(left, (SendTaskData::PendingFiles_t{{"q", SendTaskData::Queued}}));
}

TEST_F(SendTaskState, ResultsNotTakenAreStoredInOrder) {
    const auto received = task.GetReceivedEvent();
    task.OnSessionReceived("Dev-1", Result("r1"), false);
    EXPECT_EQ(ywCore::WaitForSingleEvent(received, 0), 0u);
    EXPECT_EQ(ywCore::WaitForSingleEvent(received, 0), WAIT_TIMEOUT)
        << "auto-reset, once per result";
    task.OnSessionReceived("Dev-2", Result("r2", 5), true);
    EXPECT_EQ(cb->received, (std::vector<std::string>{"Dev-1:0", "Dev-2:1"}));
    EXPECT_EQ(task.GetReceivedCount(), 2u);

    cb->takeResults = true;
    task.OnSessionReceived("Dev-1", Result("taken"), false);
    EXPECT_EQ(task.GetReceivedCount(), 2u);
    EXPECT_EQ(ywCore::WaitForSingleEvent(received, 0), 0u);  // r2 only
    EXPECT_EQ(ywCore::WaitForSingleEvent(received, 0), WAIT_TIMEOUT);

    SessionResults_t out{Result("stale")};
    EXPECT_EQ(task.GetReceivedResults(out, false), 2u);
    EXPECT_EQ(task.GetReceivedResults(out, true), 2u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(NameOf(out.front()), "r1");
    EXPECT_EQ(NameOf(out.back()), "r2");
    EXPECT_EQ(out.back().GetErrorCode(), 5);
    EXPECT_EQ(task.GetReceivedResults(out, true), 0u);
    EXPECT_TRUE(out.empty());
}

TEST_F(SendTaskState, CallbacksRunWithoutTheTaskLock) {
    // Another thread must be able to use the task while the callback runs.
    std::size_t countSeen = 99;
    cb->onReceived = [&countSeen](SendTaskData& data) {
        std::thread other([&] {
            data.SetSendStatus("x", SendTaskData::Queued, false);
            countSeen = data.GetReceivedCount();
        });
        other.join();
    };
    task.OnSessionReceived("Dev-1", Result("r1"), false);
    EXPECT_EQ(countSeen, 0u);
    EXPECT_EQ(task.GetReceivedCount(), 1u);
}

TEST_F(SendTaskState, ThrowingCallbackStoresNothing) {
    cb->onReceived = [](SendTaskData&) { throw std::runtime_error("no"); };
    EXPECT_THROW(task.OnSessionReceived("Dev-1", Result("r1"), true), std::runtime_error);
    EXPECT_EQ(task.GetReceivedCount(), 0u);
}

TEST_F(SendTaskState, SentResultsAndRemovalReachTheCallback) {
    task.SetTaskId("t-1");
    task.OnSessionSent("Dev-9", Result("a", 0));
    task.OnSessionSent("Dev-9", Result("b", 12));
    EXPECT_EQ(cb->sent, (std::vector<std::string>{"Dev-9:0", "Dev-9:12"}));
    task.NotifyTaskRemoved();
    EXPECT_EQ(cb->removed, std::vector<std::string>{"t-1"});
    EXPECT_EQ(task.GetReceivedCount(), 0u);
}

TEST_F(SendTaskState, WithoutCallbackEverythingIsStoredAndNothingNotified) {
    SendTaskData bare(nullptr);
    bare.SetTaskId("t-2");
    EXPECT_EQ(bare.ToString(), "Device ID [], task ID [t-2], handler []");
    EXPECT_EQ(bare.GetCallback(), nullptr);
    bare.SetSendStatus("a", SendTaskData::Queued, false);
    bare.OnSessionSent("d", Result("a"));
    bare.OnSessionReceived("d", Result("r"), true);
    bare.SetTaskCompleted();
    bare.NotifyTaskRemoved();
    EXPECT_TRUE(bare.IsTaskCompleted());
    EXPECT_EQ(bare.GetReceivedCount(), 1u);

    // A callback without events is tolerated as well.
    auto silent = std::make_shared<RecordingCallback>();
    silent->noEvents = true;
    SendTaskData quiet(silent);
    quiet.SetSendStatus("a", SendTaskData::Queued, false);
    quiet.SetTaskCompleted();
    EXPECT_FALSE(EventIsSet(silent->sentCompleted.GetHandle()));
}

TEST_F(SendTaskState, TextsAndLogLines) {
    task.SetTaskId("t-3");
    EXPECT_EQ(task.ToString(), "Device ID [Dev-1], task ID [t-3], handler [handler_x]");
    EXPECT_EQ(task.GetDeviceId(), "Dev-1");
    EXPECT_EQ(task.GetTargetHandler(), "handler_x");
    const std::pair<int, const char*> texts[] = {
        {0, "send Unknown"}, {1, "send Queued"},        {2, "send Submitted"},
        {3, "send Failed"},  {7, "send Invalid value"}, {-1, "send Invalid value"}};
    for (const auto& t : texts) {
        const auto status = static_cast<Status>(t.first);
        EXPECT_EQ(SendTaskData::SendStatusToString(status), t.second);
        EXPECT_EQ(SendTaskData::IsSendFinished(status), t.first == 2 || t.first == 3);
    }
    zvtest::ClearLog();
    task.SetSendStatus("d-1", SendTaskData::Queued, false);
    EXPECT_TRUE(
        zvtest::AnyLogContains("Device ID [Dev-1], task ID [t-3], handler [handler_x] - "
                               "data ID [d-1], status [send Queued], overwrite [0], "
                               "queued [1]"));
    EXPECT_TRUE(zvtest::AnyLogContains("handler [handler_x], sent completed [0]"));
}

TEST(SendTaskStateId, MayBeReadWhileTheTaskManagerSetsIt) {
    // The task is in its table, visible to other threads, before its ID is
    // stored.
    SendTaskData task(nullptr);
    std::thread reader([&task] {
        while (task.GetTaskId().empty()) std::this_thread::yield();
        EXPECT_EQ(task.ToString(), "Device ID [], task ID [t-1], handler []");
    });
    task.SetTaskId("t-1");
    reader.join();
}

}  // namespace
