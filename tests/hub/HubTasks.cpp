#include "HubTasks.h"

#include <boost/filesystem/path.hpp>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskData.h"
#include "AsyncRpcCommon/tasks/SimpleSendTask.h"
#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/WorkBaseTaskHandler.h"
#include "core/errors/ErrorText.h"
#include "core/text/rjson.h"
#include "core/threading/ResetEvents.h"

namespace zvtesthub {

using ywAsyncRpcCommon::CPropertyMap;
using ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t;
using ywAsyncRpcCommon::ReceivedTaskData;
using ywAsyncRpcCommon::SessionResult_t;
using ywAsyncRpcCommon::TaskManager;

namespace {

constexpr const char* kTaskPropertiesName = "TaskProperties";

}  // namespace

std::string MapToJson(const CPropertyMap& map) {
    zv::rjson json = zv::rjson::object();
    for (const auto& entry : map) json.add(entry.first, entry.second);
    return json.write();
}

struct HubTasks::Impl {
    void Emit(const std::string& line) {
        if (sink) sink(line);
    }

    // The line is told under the lock with the record: whoever sees the
    // record (a waiter, or a command that asks for the last registered
    // device) finds its line told, and whoever reads the line finds the
    // record.
    void Record(std::vector<TaskRecord> TaskLog::*list, const char* label,
                const std::string& deviceId, const CPropertyMap& map) {
        const std::string line = std::string(label) + " " + deviceId + " " + MapToJson(map);
        {
            std::lock_guard<std::mutex> guard(lock);
            (log.*list).push_back(TaskRecord{deviceId, map});
            if (list == &TaskLog::registrations) lastRegistered = deviceId;
            Emit(line);
        }
        changed.notify_all();
    }

    void Answer(TaskAnswer answer) {
        std::string names;
        for (const auto& name : answer.results) names += (names.empty() ? "" : ",") + name;
        const std::string line = "task-answer " + answer.messageId + " " +
                                 (answer.passed ? "1" : "0") + " " + (names.empty() ? "-" : names);
        {
            std::lock_guard<std::mutex> guard(lock);
            log.answers.push_back(std::move(answer));
            Emit(line);
        }
        changed.notify_all();
    }

    CPropertyMap RegisterAnswer() {
        std::lock_guard<std::mutex> guard(lock);
        return registerAnswer;
    }

    EventSink_t sink;
    mutable std::mutex lock;
    std::condition_variable changed;
    TaskLog log;
    std::string lastRegistered;
    CPropertyMap registerAnswer{{"status", "registered"}};
    // Ends the waits of the messages in flight.
    ywCore::manualresetevent shutdown;
    std::vector<std::thread> senders;
    std::unique_ptr<Manager> manager;
};

class HubTasks::Manager : public TaskManager {
public:
    Manager(ywAsyncRpcCommon::QueueProcessor* processor, Impl& impl)
        : TaskManager(processor, nullptr), impl(impl) {
        Manager::RegisterTaskHandlers();
    }
    ~Manager() override { DetachEvents(); }

    void RegisterTaskHandlers() override;

    Impl& impl;
};

namespace {

HubTasks::Impl& ImplOf(TaskManager* taskManager) {
    return static_cast<HubTasks::Manager*>(taskManager)->impl;
}

// Records the request and answers it with the hub's map.
class RegisterHandler : public ywAsyncRpcCommon::TaskHandlerBase {
public:
    using TaskHandlerBase::TaskHandlerBase;

    static IReceivedTaskCallback_ptr_t Make(TaskManager* taskManager, const utf_string& deviceId,
                                            const utf_string& taskId) {
        return std::make_shared<RegisterHandler>(taskManager, deviceId, taskId);
    }

    bool OnReceived(ReceivedTaskData&, const utf_string& deviceId,
                    const SessionResult_t& result) override {
        CPropertyMap request;
        if (result.GetErrorCode() == 0 && result.GetEntry()) {
            ywAsyncRpcCommon::DataToPropertyMap(result.GetEntry()->GetData(), request);
        }
        auto& impl = ImplOf(m_taskManager);
        impl.Record(&TaskLog::registrations, "task-register", deviceId, request);
        if (!m_taskId.empty()) {
            m_taskManager->SendTaskResultProperties(deviceId, m_taskId, impl.RegisterAnswer(), true,
                                                    kRegisterAnswerName, CPropertyMap());
        }
        return true;
    }
};

// Records the message of "TaskProperties" and answers "endtask" once the
// task's last data object has come.
class ServerHandler : public ywAsyncRpcCommon::TaskHandlerBase {
public:
    using TaskHandlerBase::TaskHandlerBase;

    static IReceivedTaskCallback_ptr_t Make(TaskManager* taskManager, const utf_string& deviceId,
                                            const utf_string& taskId) {
        return std::make_shared<ServerHandler>(taskManager, deviceId, taskId);
    }

    bool OnReceived(ReceivedTaskData&, const utf_string& deviceId,
                    const SessionResult_t& result) override {
        const auto entry = result.GetEntry();
        const auto data = entry ? entry->GetData() : nullptr;
        if (!data) return true;
        if (result.GetErrorCode() == 0 && data->GetName() == kTaskPropertiesName) {
            CPropertyMap message;
            ywAsyncRpcCommon::DataToPropertyMap(data, message);
            ImplOf(m_taskManager).Record(&TaskLog::messages, "task-message", deviceId, message);
        }
        if (!m_taskId.empty() &&
            data->GetProperties().GetValue(ywAsyncRpcCommon::kAllSentProperty) == "1") {
            const auto answer =
                m_taskManager->CreateData(deviceId, CPropertyMap(), "endtask", CPropertyMap());
            m_taskManager->SendTaskResult(deviceId, m_taskId, answer, true);
        }
        return true;
    }
};

// One message to the agent; the waits end with the hub's shutdown event.
class AgentMessageSend : public ywAsyncRpcCommon::SimpleSendTaskBase {
public:
    AgentMessageSend(TaskManager* taskManager, const std::string& deviceId, DWORD timeoutMs,
                     ywCore::event_handle_t shutdown)
        : SimpleSendTaskBase(taskManager, deviceId, kAgentHandlerName, INFINITE, INFINITE,
                             timeoutMs),
          m_shutdown(std::move(shutdown)) {}

    ywCore::event_handle_t GetShutdownEvent() override { return m_shutdown; }

    bool ProcessResult(SessionResult_t& result) override {
        const auto entry = result.GetEntry();
        names.push_back(entry && entry->GetData() ? entry->GetData()->GetName() : std::string());
        return CommonSendTaskBase::ProcessResult(result);
    }

    std::vector<std::string> names;

private:
    ywCore::event_handle_t m_shutdown;
};

}  // namespace

void HubTasks::Manager::RegisterTaskHandlers() {
    RegisterDefaultHandlers();
    AddTaskHandler(kRegisterHandlerName, &RegisterHandler::Make);
    AddTaskHandler(kServerHandlerName, &ServerHandler::Make);
}

HubTasks::HubTasks(ywAsyncRpcCommon::QueueProcessor& processor, EventSink_t sink)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->sink = std::move(sink);
    m_impl->manager = std::make_unique<Manager>(&processor, *m_impl);
}

HubTasks::~HubTasks() {
    m_impl->shutdown.set();
    for (auto& sender : m_impl->senders) sender.join();
    m_impl->manager.reset();
}

void HubTasks::SetRegisterAnswer(const CPropertyMap& answer) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->registerAnswer = answer;
}

std::string HubTasks::SendAgentMessage(const std::string& deviceId, CPropertyMap message,
                                       std::chrono::milliseconds timeout,
                                       const std::vector<std::string>& attachments) {
    if (message.GetValue("MessageId").empty()) {
        message.Set("MessageId", zv::uuid::ToText(zv::uuid::Generate()));
    }
    if (message.GetValue("CreationTime").empty()) {
        message.Set("CreationTime",
                    ywAsyncRpcCommon::ToMessageTimeText(ywAsyncRpcCommon::UtcNowWholeSeconds()));
    }
    const std::string messageId = message.GetValue("MessageId");
    ywAsyncRpcCommon::datafiles_t files{ywAsyncRpcCommon::PropertyMapToData(
        message, true, kTaskPropertiesName, CPropertyMap(), true)};
    for (const auto& path : attachments) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::invalid_argument("cannot read attachment " + path);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        auto file = std::make_shared<ywAsyncRpcCommon::CMemoryData>(
            boost::filesystem::path(path).filename().string());
        file->GetBuffer().assign(bytes.begin(), bytes.end());
        files.push_back(file);
    }
    auto send = std::make_shared<AgentMessageSend>(m_impl->manager.get(), deviceId,
                                                   static_cast<DWORD>(timeout.count()),
                                                   m_impl->shutdown.GetHandle());
    Impl& impl = *m_impl;
    std::lock_guard<std::mutex> guard(impl.lock);
    impl.senders.emplace_back([&impl, send, files, messageId] {
        TaskAnswer answer;
        answer.messageId = messageId;
        try {
            send->DoSend(files, true);
        } catch (const std::exception&) {
            // A time-out or the shutdown: the task failed; it is removed.
        }
        answer.passed = send->GetSendStatus() != 0;
        answer.results = send->names;
        impl.Answer(std::move(answer));
    });
    return messageId;
}

std::string HubTasks::LastRegisteredDevice() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->lastRegistered;
}

TaskLog HubTasks::Snapshot() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->log;
}

bool HubTasks::WaitUntil(const std::function<bool(const TaskLog&)>& condition,
                         std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> guard(m_impl->lock);
    return m_impl->changed.wait_for(guard, deadline, [&] { return condition(m_impl->log); });
}

}  // namespace zvtesthub
