#include "AsyncRpcCommon/tasks/SimpleSendTask.h"

#include <sstream>

#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/SendTaskData.h"
#include "AsyncRpcCommon/tasks/SendTaskScope.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/Stopwatch.h"

namespace ywAsyncRpcCommon {

namespace {

// Keys of a result map shown in one log line.
constexpr std::size_t kPrintedResultKeys = 20;
// The system error number of a peer that is not connected.
constexpr DWORD kNotConnectedCode = 107;
// The property that marks the last data object of a task.
constexpr const utf_char* kAllSentProperty = "AllSent";

const char* FlagText(bool value) {
    return value ? "1" : "0";
}

}  // namespace

// ---------------------------------------------------------------------------
// CommonTaskBase

CommonTaskBase::CommonTaskBase(const ISendTaskCallback_ptr_t& callback) : m_callback(callback) {}

CommonTaskBase::~CommonTaskBase() = default;

utf_string CommonTaskBase::CallbackDeviceId() const {
    return m_callback ? m_callback->GetDeviceId() : utf_string();
}

ywAsyncRpcCommon::TaskManager* CommonTaskBase::CallbackTaskManager() const {
    if (!m_callback) {
        throw w32_exception(
            "SendTaskCallbackBase::TaskManager() - Error: TaskManager pointer is NULL.", 1781);
    }
    return m_callback->TaskManager();
}

void CommonTaskBase::ResetCallbackEvents() const {
    if (!m_callback) return;
    for (const auto& handle :
         {m_callback->GetSentCompletedEvent(), m_callback->GetTaskCompletedEvent()}) {
        if (handle) neosmart::ResetEvent(handle.get());
    }
}

DWORD CommonTaskBase::Wait(ywCore::event_handle_t event, DWORD timeout, const utf_string& taskId,
                           bool throwFlag) {
    const ywCore::event_handle_t handles[2] = {std::move(event), GetShutdownEvent()};
    const DWORD count = handles[1] ? 2 : 1;
    const utf_string deviceId = CallbackDeviceId();
    if (count == 2) {
        YW_LOG_VERBOSE << "taskID [" << taskId << "] , deviceID [" << deviceId
                       << "], wait timeout [" << timeout << "] ms";
    } else {
        YW_LOG_VERBOSE << "taskID [" << taskId << "] , deviceID [" << deviceId
                       << "], wait timeout [" << timeout
                       << "] ms, shutdown event was not provided.";
    }
    const ywCore::BestResStopwatch stopwatch(true);
    const DWORD result = ywCore::WaitForMultipleEvents(count, handles, false, timeout);
    std::ostringstream text;
    text << "taskID [" << taskId << "] , deviceID [" << deviceId
         << "] - wait completed, wait result [" << result << "], throw flag ["
         << FlagText(throwFlag) << "], wait timeout [" << timeout << "] ms, wait count [" << count
         << "], Elapsed [" << stopwatch.Elapsed() << "] sec(s)";
    YW_LOG_VERBOSE << text.str();
    if (result == 1) {
        YW_LOG_VERBOSE << "taskID [" << taskId << "] , deviceID [" << deviceId
                       << "] - shutdown was requested.";
    }
    if (result == 0 || !throwFlag) return result;
    throw w32_exception(utf_string(__PRETTY_FUNCTION__) + " - " + text.str(), result);
}

// ---------------------------------------------------------------------------
// CommonSendTaskBase

CommonSendTaskBase::CommonSendTaskBase(const ISendTaskCallback_ptr_t& callback,
                                       DWORD completedTimeout, DWORD sentTimeout,
                                       DWORD totalTimeout)
    : CommonTaskBase(callback),
      m_totalTimeout(totalTimeout),
      m_sentTimeout(sentTimeout),
      m_completedTimeout(completedTimeout) {
    YW_LOG_INFO << "device ID [" << CallbackDeviceId() << "], target TaskHandler ["
                << (callback ? callback->GetTargetHandler() : utf_string()) << "]";
}

CommonSendTaskBase::CommonSendTaskBase(ywAsyncRpcCommon::TaskManager* taskManager,
                                       const utf_string& deviceId, const utf_string& targetHandler,
                                       DWORD completedTimeout, DWORD sentTimeout,
                                       DWORD totalTimeout)
    : CommonSendTaskBase(std::make_shared<SimpleCallbackBase>(taskManager, deviceId, targetHandler),
                         completedTimeout, sentTimeout, totalTimeout) {}

void CommonSendTaskBase::SendTaskFile(const utf_string& taskId, const IDataExchange_ptr_t& data,
                                      bool& createSession, bool allData) {
    if (!data) {
        const utf_string text = "taskID [" + taskId + "] - invalid parameter: data is NULL.";
        YW_LOG_ERROR << text;
        throw w32_exception(text, ZV_EINVAL);
    }
    YW_LOG_INFO << "taskID [" << taskId << "], data name [" << data->GetName() << "], size ["
                << data->Length() << "], create session flag [" << FlagText(createSession)
                << "], all data flag [" << FlagText(allData) << "]";
    if (allData) data->GetProperties().Set(kAllSentProperty, "1");
    CallbackTaskManager()->Send(taskId, data,
                                createSession ? TaskManager::rtCreate : TaskManager::rtDoNotCreate);
    createSession = false;
}

void CommonSendTaskBase::SendTaskFiles(const utf_string& taskId, const datafiles_t& files,
                                       bool& createSession, bool allData) {
    YW_LOG_INFO << "taskID [" << taskId << "], files count [" << files.size()
                << "], create session flag [" << FlagText(createSession) << "], all data flag ["
                << FlagText(allData) << "]";
    std::size_t left = files.size();
    for (const auto& file : files) {
        --left;
        SendTaskFile(taskId, file, createSession, allData && left == 0);
    }
}

bool CommonSendTaskBase::ProcessResult(SessionResult_t& result) {
    CPropertyMap map;
    const bool passed = TaskManager::ProcessResultImpl(result, map);
    const utf_string deviceId = CallbackDeviceId();
    if (!passed) {
        YW_LOG_WARN << "device ID [" << deviceId << "], error: "
                    << PrintPropertyMap(map, utf_string(), utf_string(), SecretPropertyFilter(map),
                                        kPrintedResultKeys);
        SetResults(std::move(map));
    }
    YW_LOG(passed ? ywCore::logger::info : ywCore::logger::warning)
        << "device ID [" << deviceId << "], returns [" << FlagText(passed) << "]";
    return passed;
}

bool CommonSendTaskBase::ProcessResultAsPropertyMap(SessionResult_t& result, CPropertyMap& map) {
    const bool passed = TaskManager::ProcessResultAsPropertyMapImpl(result, map);
    const std::uint64_t level = passed ? ywCore::logger::info : ywCore::logger::warning;
    YW_LOG(level) << "device ID [" << CallbackDeviceId() << "], result [" << FlagText(passed)
                  << "]";
    YW_LOG(level) << PrintPropertyMap(
        map, GetCallback() ? GetCallback()->GetTargetHandler() : utf_string(), "\r\n",
        SecretPropertyFilter(map), kPrintedResultKeys);
    return passed;
}

void CommonSendTaskBase::SetResults(CPropertyMap results) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_results.swap(results);
}

CPropertyMap CommonSendTaskBase::GetResults() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_results;
}

DWORD CommonSendTaskBase::GetErrorCode() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_sendStatus.load() != 0) return 0;
    return TaskManager::GetTaskErrorCode(m_results);
}

// ---------------------------------------------------------------------------
// SimpleSendTaskBase

std::pair<DWORD, DWORD> SimpleSendTaskBase::DoSend(const datafiles_t& files,
                                                   bool ignoreNotConnected) {
    SetSendStatus(false);
    ywAsyncRpcCommon::TaskManager* const taskManager = CallbackTaskManager();
    const utf_string deviceId = CallbackDeviceId();
    const bool connected = taskManager->GetQueueProcessor()->IsClientConnected(deviceId);
    YW_LOG_VERBOSE << "deviceID [" << deviceId << "], is connected [" << FlagText(connected)
                   << "], ignoreNotConnected [" << FlagText(ignoreNotConnected) << "]";
    if (!connected && !ignoreNotConnected) {
        const utf_string text = "DoSend aborted: deviceID [" + deviceId + "] was not connected";
        SetResults(TaskManager::BuildXmlError(__PRETTY_FUNCTION__, text, kNotConnectedCode));
        YW_LOG_INFO << text;
        return {WAIT_TIMEOUT, WAIT_TIMEOUT};
    }

    // Events left set by an earlier send on the same callback would end the
    // waits below at once.
    ResetCallbackEvents();
    const SendTaskScope scope(GetCallback());
    const utf_string& taskId = scope.GetTaskId();
    bool createSession = true;
    SendTaskFiles(taskId, files, createSession, true);

    const ywCore::CountdownTimer_t countdown(GetTotalTimeout());
    const bool budget = GetTotalTimeout() != INFINITE;
    const DWORD sentWait =
        Wait(GetCallback()->GetSentCompletedEvent(),
             budget ? countdown.GetRemainingMs(0) : GetSentTimeoutMs(), taskId, true);
    YW_LOG(sentWait == 0 ? ywCore::logger::info : ywCore::logger::warning)
        << "deviceID [" << deviceId << "], task [" << taskId << "] sent wait code [" << sentWait
        << "]";
    const DWORD completedWait =
        Wait(GetCallback()->GetTaskCompletedEvent(),
             budget ? countdown.GetRemainingMs(0) : GetCompletedTimeoutMs(), taskId, true);
    YW_LOG(completedWait == 0 ? ywCore::logger::info : ywCore::logger::warning)
        << "deviceID [" << deviceId << "], task [" << taskId << "] completed wait code ["
        << completedWait << "]";

    SessionResults_t results;
    const std::size_t count = scope.GetTask()->GetData().GetReceivedResults(results, true);
    YW_LOG_INFO << "deviceID [" << deviceId << "], task [" << taskId
                << "] completed, received results [" << count << "]";
    bool passed = sentWait == 0 && completedWait == 0;
    // Every result is judged, also after a failure, so the last failure
    // ends up in the results.
    for (auto& result : results) {
        if (!ProcessResult(result)) passed = false;
    }
    SetSendStatus(passed);
    return {sentWait, completedWait};
}

std::pair<DWORD, DWORD> SimpleSendTaskBase::DoSend(const IDataExchange_ptr_t& data,
                                                   bool ignoreNotConnected) {
    return DoSend(datafiles_t{data}, ignoreNotConnected);
}

// ---------------------------------------------------------------------------
// SimpleSendTaskWork

SimpleSendTaskWork::SimpleSendTaskWork(const ISendTaskCallback_ptr_t& callback,
                                       const IDataExchange_ptr_t& data)
    : SimpleSendTaskBase(callback, INFINITE, INFINITE, INFINITE),
      ywCore::threadwork("SimpleSendTaskWork") {
    if (data) m_files.push_back(data);
}

SimpleSendTaskWork::SimpleSendTaskWork(ywAsyncRpcCommon::TaskManager* taskManager,
                                       const utf_string& deviceId, const utf_string& targetHandler,
                                       const IDataExchange_ptr_t& data)
    : SimpleSendTaskBase(taskManager, deviceId, targetHandler, INFINITE, INFINITE, INFINITE),
      ywCore::threadwork("SimpleSendTaskWork") {
    if (data) m_files.push_back(data);
}

ywCore::event_handle_t SimpleSendTaskWork::GetShutdownEvent() {
    return GetThreadpoolRef().GetShutdownEvent();
}

void SimpleSendTaskWork::execute() {
    se_exception_initializer guard;
    try {
        DoSend(m_files, false);
    } catch (...) {
        guard.HandleCurrentException("Src/AsyncRpcCommon/TaskManagerSendTasks", 384);
    }
    if (guard.size() != 0) {
        YW_LOG_ERROR << "exception. Error code: 0x" << std::hex << guard.GetErrorCode(0) << std::dec
                     << " - " << guard.GetErrorText();
    }
}

// ---------------------------------------------------------------------------
// PingSendTask

PingSendTask::PingSendTask(const ISendTaskCallback_ptr_t& callback, DWORD completedTimeout,
                           DWORD sentTimeout)
    : CommonTaskBase(callback), m_sentTimeout(sentTimeout), m_completedTimeout(completedTimeout) {}

PingSendTask::PingSendTask(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                           DWORD completedTimeout, DWORD sentTimeout)
    : PingSendTask(std::make_shared<PingCallback>(taskManager, deviceId), completedTimeout,
                   sentTimeout) {}

bool PingSendTask::Run(bool throwFlag) {
    ywAsyncRpcCommon::TaskManager* const taskManager = CallbackTaskManager();
    const utf_string deviceId = CallbackDeviceId();
    ResetCallbackEvents();
    utf_string taskId;
    DWORD completedWait = WAIT_FAILED;
    {
        const SendTaskScope scope(GetCallback());
        taskId = scope.GetTaskId();
        // The ping is one empty data object; the peer's ping handler answers
        // it with an empty final result.
        taskManager->Send(
            taskId, taskManager->CreateData(deviceId, CPropertyMap(), utf_string(), CPropertyMap()),
            TaskManager::rtCreate);
        Wait(GetCallback()->GetSentCompletedEvent(), GetSentTimeout(), taskId, throwFlag);
        completedWait =
            Wait(GetCallback()->GetTaskCompletedEvent(), GetCompletedTimeout(), taskId, throwFlag);
    }
    const auto* simple = dynamic_cast<const SimpleCallbackBase*>(GetCallback().get());
    const bool passed = simple != nullptr && completedWait == 0 && simple->GetLastErrorCode() == 0;
    YW_LOG_VERBOSE << "taskID [" << taskId << "] , deviceID [" << deviceId << "] - ping returns ["
                   << (passed ? "SUCCESS" : "FAILURE") << "]";
    return passed;
}

}  // namespace ywAsyncRpcCommon
