#include "HubTasks.h"

#include <boost/filesystem/path.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskData.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/SimpleSendTask.h"
#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/WorkBaseTaskHandler.h"
#include "TestHub.h"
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

// The file's bytes as a data object of that name, read whole.
ywAsyncRpcCommon::IDataExchange_ptr_t ReadAttachment(const std::string& path,
                                                     const std::string& name) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) throw std::invalid_argument("cannot read attachment " + path);
    auto file = std::make_shared<ywAsyncRpcCommon::CMemoryData>(name);
    auto& buffer = file->GetBuffer();
    buffer.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(buffer.data()), size)) {
        throw std::invalid_argument("cannot read attachment " + path);
    }
    return file;
}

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

    void RecordProvisionRequest(ProvisionRequest request) {
        const std::string line = "provision-request " + request.deviceId + " " + request.name +
                                 " " + MapToJson(request.properties) + " " +
                                 (request.content.empty() ? "-" : ToHex(request.content));
        {
            std::lock_guard<std::mutex> guard(lock);
            if (request.errorCode == 0) lastProvisioned = request.deviceId;
            log.provisionRequests.push_back(std::move(request));
            Emit(line);
        }
        changed.notify_all();
    }

    void ProvisionResultArrived(ProvisionResultRecord result) {
        const std::string line = "provision-result " + result.task + " " + result.name + " " +
                                 (result.passed ? "1" : "0") + " " + MapToJson(result.map);
        {
            std::lock_guard<std::mutex> guard(lock);
            log.provisionResults.push_back(std::move(result));
            Emit(line);
        }
        changed.notify_all();
    }

    void ProvisionAnswered(ProvisionAnswer answer) {
        {
            std::lock_guard<std::mutex> guard(lock);
            for (const auto& result : log.provisionResults) {
                if (result.task == answer.task) answer.results.push_back(result);
            }
            Emit("provision-answer " + answer.task + " " + (answer.passed ? "1" : "0") + " " +
                 std::to_string(answer.results.size()));
            log.provisionAnswers.push_back(std::move(answer));
        }
        changed.notify_all();
    }

    ProvisionReply ProvisionReplyNow() {
        std::lock_guard<std::mutex> guard(lock);
        return provisionReply;
    }

    // Runs the send on a thread of its own, joined at the end.
    void Launch(std::function<void()> send) {
        std::lock_guard<std::mutex> guard(lock);
        senders.emplace_back(std::move(send));
    }

    EventSink_t sink;
    mutable std::mutex lock;
    std::condition_variable changed;
    TaskLog log;
    std::string lastRegistered;
    std::string lastProvisioned;
    CPropertyMap registerAnswer{{"status", "registered"}};
    ProvisionReply provisionReply;
    int provisionTasks = 0;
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

// Records each object of the agent's provisioning request and answers it
// as the hub's reply says.
class ProvisionServerHandler : public ywAsyncRpcCommon::TaskHandlerBase {
public:
    using TaskHandlerBase::TaskHandlerBase;

    static IReceivedTaskCallback_ptr_t Make(TaskManager* taskManager, const utf_string& deviceId,
                                            const utf_string& taskId) {
        return std::make_shared<ProvisionServerHandler>(taskManager, deviceId, taskId);
    }

    bool OnReceived(ReceivedTaskData&, const utf_string& deviceId,
                    const SessionResult_t& result) override {
        ProvisionRequest request;
        request.deviceId = deviceId;
        request.errorCode = result.GetErrorCode();
        const auto entry = result.GetEntry();
        const auto data = entry ? entry->GetData() : nullptr;
        if (data) {
            request.name = data->GetName();
            request.properties = data->GetProperties();
            ywAsyncRpcCommon::byte_vector_t bytes;
            data->Read(0, static_cast<std::size_t>(data->Length()), bytes);
            request.content.assign(bytes.begin(), bytes.end());
        }
        auto& impl = ImplOf(m_taskManager);
        impl.RecordProvisionRequest(std::move(request));
        if (m_taskId.empty()) return true;
        const ProvisionReply reply = impl.ProvisionReplyNow();
        if (reply.kind == ProvisionReply::Kind::Result) {
            m_taskManager->SendTaskResultProperties(deviceId, m_taskId, reply.map, true, reply.name,
                                                    CPropertyMap());
        } else if (reply.kind == ProvisionReply::Kind::Error) {
            m_taskManager->SendTaskError(deviceId, m_taskId, "zvtesthub provisioning",
                                         reply.message, reply.code, true, reply.name);
        }
        return true;
    }
};

// Records each result of a provisioning task as it arrives, so that an
// answer that leaves the task open shows at once.
class ProvisionCallback : public ywAsyncRpcCommon::SimpleCallbackBase {
public:
    ProvisionCallback(ywAsyncRpcCommon::TaskManager* taskManager, const std::string& deviceId,
                      std::string task, HubTasks::Impl& impl)
        : SimpleCallbackBase(taskManager, deviceId, kProvisionAgentHandlerName),
          m_task(std::move(task)),
          m_impl(impl) {}

    bool OnReceived(ywAsyncRpcCommon::SendTaskData& data, const utf_string& deviceId,
                    const SessionResult_t& result, bool taskCompleted) override {
        ProvisionResultRecord record;
        record.task = m_task;
        const auto entry = result.GetEntry();
        const auto object = entry ? entry->GetData() : nullptr;
        if (object) record.name = object->GetName();
        record.passed = ywAsyncRpcCommon::TaskManager::ProcessResultImpl(result, record.map);
        if (record.passed && object) ywAsyncRpcCommon::DataToPropertyMap(object, record.map);
        m_impl.ProvisionResultArrived(std::move(record));
        return SimpleCallbackBase::OnReceived(data, deviceId, result, taskCompleted);
    }

private:
    const std::string m_task;
    HubTasks::Impl& m_impl;
};

// One task to the agent; the waits end with the hub's shutdown event. Keeps
// the names of the results.
class AgentTaskSend : public ywAsyncRpcCommon::SimpleSendTaskBase {
public:
    AgentTaskSend(TaskManager* taskManager, const std::string& deviceId, const char* handler,
                  DWORD timeoutMs, ywCore::event_handle_t shutdown)
        : SimpleSendTaskBase(taskManager, deviceId, handler, INFINITE, INFINITE, timeoutMs),
          m_shutdown(std::move(shutdown)) {}
    AgentTaskSend(const ywAsyncRpcCommon::ISendTaskCallback_ptr_t& callback, DWORD timeoutMs,
                  ywCore::event_handle_t shutdown)
        : SimpleSendTaskBase(callback, INFINITE, INFINITE, timeoutMs),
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
    AddTaskHandler(kProvisionServerHandlerName, &ProvisionServerHandler::Make);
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
        files.push_back(ReadAttachment(path, boost::filesystem::path(path).filename().string()));
    }
    auto send = std::make_shared<AgentTaskSend>(m_impl->manager.get(), deviceId, kAgentHandlerName,
                                                static_cast<DWORD>(timeout.count()),
                                                m_impl->shutdown.GetHandle());
    Impl& impl = *m_impl;
    impl.Launch([&impl, send, files, messageId] {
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

ProvisionItem ProvisionItem::Map(CPropertyMap map) {
    ProvisionItem item;
    item.map = std::move(map);
    item.name = kProvisionMapName;
    return item;
}

ProvisionItem ProvisionItem::File(std::string name, std::string path) {
    ProvisionItem item;
    item.isFile = true;
    item.name = std::move(name);
    item.path = std::move(path);
    return item;
}

void HubTasks::SetProvisionReply(const ProvisionReply& reply) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->provisionReply = reply;
}

std::string HubTasks::SendProvisionTask(const std::string& deviceId,
                                        const std::vector<ProvisionItem>& items,
                                        std::chrono::milliseconds timeout) {
    ywAsyncRpcCommon::datafiles_t files;
    for (const auto& item : items) {
        if (!item.isFile) {
            files.push_back(ywAsyncRpcCommon::PropertyMapToData(item.map, true, item.name,
                                                                CPropertyMap(), true));
            continue;
        }
        files.push_back(ReadAttachment(item.path, item.name));
    }
    Impl& impl = *m_impl;
    std::string task;
    {
        std::lock_guard<std::mutex> guard(impl.lock);
        task = "provision-" + std::to_string(++impl.provisionTasks);
    }
    auto send = std::make_shared<AgentTaskSend>(
        std::make_shared<ProvisionCallback>(impl.manager.get(), deviceId, task, impl),
        static_cast<DWORD>(timeout.count()), impl.shutdown.GetHandle());
    impl.Launch([&impl, send, files, task] {
        ProvisionAnswer answer;
        answer.task = task;
        try {
            send->DoSend(files, true);
        } catch (const std::exception&) {
            // A time-out or the shutdown: the task failed; it is removed.
        }
        answer.passed = send->GetSendStatus() != 0;
        impl.ProvisionAnswered(std::move(answer));
    });
    return task;
}

std::string HubTasks::LastProvisionDevice() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->lastProvisioned;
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
