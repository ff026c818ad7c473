#pragma once
// Task managers under test: a task manager over each side of a client and
// a server queue processor wired back to back in one process, a handler
// that records what reaches it, and a send callback that keeps every
// result.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskCallback.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "processor_test_support.h"

namespace rpctest {

// The name the recording handler is registered under.
constexpr const char* kRecorderName = "Recorder";
// A second device that talks to the server.
constexpr const char* kOtherClientId = "client-2";

// What the recording handler does with request data.
enum class HandlerMode { Answer, Keep, Throw };

// One call a recording handler saw.
struct HandlerCall {
    std::string kind;  // "made", "created", "received", "sent", "canceled"
    std::string device;
    std::string taskId;
    const void* handler = nullptr;
    std::int64_t code = 0;
};

// The calls of every recording handler of the test, and how they behave.
struct HandlerLog {
    static HandlerLog& Get() {
        static HandlerLog log;
        return log;
    }
    void Add(HandlerCall call) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(std::move(call));
    }
    std::vector<HandlerCall> Of(const std::string& kind) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<HandlerCall> found;
        for (const auto& call : m_calls) {
            if (call.kind == kind) found.push_back(call);
        }
        return found;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.clear();
        mode = HandlerMode::Answer;
        onMake = nullptr;
    }

    std::atomic<HandlerMode> mode{HandlerMode::Answer};
    // Runs inside the factory, between the task manager's lookup of the task
    // and its addition.
    std::function<void(TaskManager*, const utf_string&, const utf_string&)> onMake;

private:
    std::mutex m_lock;
    std::vector<HandlerCall> m_calls;
};

// Answers a task with a completed result holding "echo" = the data's name,
// keeps the data in the task, or throws, as the log's mode says.
class RecordingHandler : public IReceivedTaskCallback {
public:
    RecordingHandler(TaskManager* taskManager, const utf_string& deviceId, const utf_string& taskId)
        : m_taskManager(taskManager), m_deviceId(deviceId), m_taskId(taskId) {}

    static IReceivedTaskCallback_ptr_t Make(TaskManager* taskManager, const utf_string& deviceId,
                                            const utf_string& taskId) {
        auto handler = std::make_shared<RecordingHandler>(taskManager, deviceId, taskId);
        handler->Record("made", deviceId);
        auto& log = HandlerLog::Get();
        if (log.onMake) {
            auto hook = std::move(log.onMake);
            log.onMake = nullptr;
            hook(taskManager, deviceId, taskId);
        }
        return handler;
    }

    bool OnSent(ReceivedTaskData&, const utf_string& deviceId,
                const SessionResult_t& result) override {
        Record("sent", deviceId, result.GetErrorCode());
        return false;
    }
    bool OnReceived(ReceivedTaskData&, const utf_string& deviceId,
                    const SessionResult_t& result) override {
        Record("received", deviceId, result.GetErrorCode());
        switch (HandlerLog::Get().mode.load()) {
            case HandlerMode::Keep:
                return false;
            case HandlerMode::Throw:
                throw w32_exception("handler failed", 1234);
            case HandlerMode::Answer:
                break;
        }
        if (m_taskId.empty()) return false;
        const auto entry = result.GetEntry();
        const CPropertyMap answer{{"echo", entry->GetData()->GetName()}};
        m_taskManager->SendTaskResultProperties(deviceId, m_taskId, answer, true, "answer",
                                                CPropertyMap());
        return true;
    }
    void OnTaskCreated(ReceivedTaskData& task) override { Record("created", task.GetDeviceId()); }
    void OnSetCanceled(ReceivedTaskData& task) override { Record("canceled", task.GetDeviceId()); }

private:
    void Record(const char* kind, const utf_string& deviceId, std::int64_t code = 0) {
        HandlerCall call;
        call.kind = kind;
        call.device = deviceId;
        call.taskId = m_taskId;
        call.handler = this;
        call.code = code;
        HandlerLog::Get().Add(call);
    }

    TaskManager* const m_taskManager;
    const utf_string m_deviceId;
    const utf_string m_taskId;
};

// Registers the built-in handlers and the recording handler; counts its
// hooks.
class TestTaskManager : public TaskManager {
public:
    explicit TestTaskManager(QueueProcessor* processor,
                             ywCore::ICommandScheduler* scheduler = nullptr)
        : TaskManager(processor, scheduler) {
        TestTaskManager::RegisterTaskHandlers();
    }
    ~TestTaskManager() override { DetachEvents(); }

    void RegisterTaskHandlers() override {
        RegisterDefaultHandlers();
        AddTaskHandler(kRecorderName, &RecordingHandler::Make);
    }
    using TaskManager::AddTaskHandler;

    void OnSendComplete(QueueProcessor&, const utf_string&, const SessionResult_t&) override {
        ++sendHooks;
    }
    void OnReceiveComplete(QueueProcessor&, const utf_string&, const SessionResult_t&) override {
        ++receiveHooks;
    }
    void OnClientDisconnect(QueueProcessor&, const utf_string&, const ClientInfo_t&) override {
        ++disconnectHooks;
    }
    void OnClientConnect(QueueProcessor&, const utf_string&, const ClientInfo_t&) override {
        ++connectHooks;
    }

    std::atomic<int> sendHooks{0};
    std::atomic<int> receiveHooks{0};
    std::atomic<int> disconnectHooks{0};
    std::atomic<int> connectHooks{0};
};

// A send callback that takes no result, so the send task keeps them all.
class KeepingCallback : public SendTaskCallbackBase {
public:
    KeepingCallback(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                    const utf_string& targetHandler)
        : SendTaskCallbackBase(taskManager, deviceId, targetHandler) {}

    bool OnSent(SendTaskData&, const utf_string&, const SessionResult_t& result) override {
        ++sent;
        lastSentCode = result.GetErrorCode();
        return false;
    }
    bool OnReceived(SendTaskData&, const utf_string&, const SessionResult_t&, bool) override {
        ++received;
        return false;
    }
    void OnTaskRemoved(SendTaskData&) override { ++removed; }

    std::atomic<int> sent{0};
    std::atomic<std::int64_t> lastSentCode{0};
    std::atomic<int> received{0};
    std::atomic<int> removed{0};
};

inline std::string Upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A data object named name holding the map's XML.
inline IDataExchange_ptr_t MapData(const CPropertyMap& content, const utf_string& name = "data",
                                   const CPropertyMap& properties = CPropertyMap()) {
    return PropertyMapToData(content, true, name, properties, false);
}

// A received session result over the data object, as a queue processor
// reports it.
inline SessionResult_t Received(const IDataExchange_ptr_t& data, std::int64_t code = 0) {
    return SessionResult_t(std::make_shared<SessionEntry_t>(data, utf_string()),
                           code == 0 ? kSessionReceived : kSessionError, code, utf_string());
}

// Takes every data object out of the device's send queue (in the order of
// their session IDs).
inline std::vector<IDataExchange_ptr_t> TakeQueued(QueueProcessor& processor,
                                                   const utf_string& deviceId) {
    SessionResults_t results;
    processor.RemoveAllSendSessions(deviceId, results, kSessionCanceled, 1, utf_string());
    std::vector<IDataExchange_ptr_t> data;
    for (const auto& result : results) data.push_back(result.GetEntry()->GetData());
    return data;
}

// The one data object or result of the list whose data is named name.
inline IDataExchange_ptr_t Named(const std::vector<IDataExchange_ptr_t>& list,
                                 const utf_string& name) {
    for (const auto& data : list) {
        if (data->GetName() == name) return data;
    }
    ADD_FAILURE() << "no data object named [" << name << "]";
    return std::make_shared<CMemoryData>(name);
}
inline SessionResult_t Named(const SessionResults_t& list, const utf_string& name) {
    for (const auto& result : list) {
        if (result.GetEntry()->GetData()->GetName() == name) return result;
    }
    ADD_FAILURE() << "no result named [" << name << "]";
    return SessionResult_t(nullptr, kSessionError, 1, "");
}

// The content of a data object as a map; fails the test when unreadable.
inline CPropertyMap ContentOf(const IDataExchange_ptr_t& data) {
    CPropertyMap map;
    EXPECT_TRUE(DataToPropertyMap(data, map));
    return map;
}

// A client and a server queue processor, each with a task manager; the
// client side knows the server as kServerId, the server the client as
// kClientId (and a second client as kOtherClientId).
class TaskPairTest : public RpcTest {
protected:
    void SetUp() override {
        RpcTest::SetUp();
        HandlerLog::Get().Reset();
    }
    void TearDown() override {
        clientQP.Stop(1000);
        serverQP.Stop(1000);
        HandlerLog::Get().Reset();
        RpcTest::TearDown();
    }

    // Exchanges between the client and the server until the condition holds
    // (at most 20 exchanges); the result is the condition's.
    template <class Condition>
    bool ExchangeUntil(Condition condition, QueueProcessor* client = nullptr,
                       const utf_string& clientId = kClientId) {
        for (int i = 0; i < 20 && !condition(); ++i) {
            SyncExchange(client ? *client : clientQP, serverQP, nullptr, clientId);
        }
        return condition();
    }
    // A fixed number of exchanges, for things that must not happen.
    void Exchanges(int count, QueueProcessor* client = nullptr,
                   const utf_string& clientId = kClientId) {
        for (int i = 0; i < count; ++i) {
            SyncExchange(client ? *client : clientQP, serverQP, nullptr, clientId);
        }
    }
    // A send task of the client to the server's handler.
    std::shared_ptr<KeepingCallback> ClientCallback(const utf_string& handler = kRecorderName) {
        return std::make_shared<KeepingCallback>(&client, kServerId, handler);
    }

    ClientQueueProcessorImpl clientQP{"ClientQP"};
    ServerQueueProcessorImpl serverQP{"ServerQP", 1, 4, 1000};
    TestTaskManager client{&clientQP};
    TestTaskManager server{&serverQP};
};

}  // namespace rpctest
