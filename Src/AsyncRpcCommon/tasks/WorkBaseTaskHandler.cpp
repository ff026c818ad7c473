#include "AsyncRpcCommon/tasks/WorkBaseTaskHandler.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "AsyncRpcCommon/Limits.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskData.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/PathNames.h"
#include "core/logging/logsite.h"
#include "core/threading/CommandScheduler.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

namespace {

constexpr DWORD kTaskNotFoundCode = 6;
constexpr DWORD kFileNotFoundCode = 2;
constexpr DWORD kNoSchedulerCode = 34;
constexpr const utf_char* kIdleContext = "WorkBaseTaskHandler::WaitResults";
constexpr const utf_char* kInvalidAttachmentName = "invalid attachment file name";
// Where the attachment guard says it caught an exception.
constexpr const utf_char* kAttachmentSourceFile = "Src/AsyncRpcCommon/WorkBaseTaskHandler";
constexpr int kAttachmentSourceLine = 228;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Where an attachment named by the sender goes. A symbolic link already
// standing under the name must not carry the write out of the folder.
boost::filesystem::path AttachmentTarget(const boost::filesystem::path& directory,
                                         const utf_string& name) {
    if (!ywCore::IsSinglePathComponent(name, false)) throw w32_exception(kInvalidAttachmentName, ZV_EINVAL);
    const boost::filesystem::path target = directory / name;
    boost::system::error_code ec;
    if (boost::filesystem::is_symlink(boost::filesystem::symlink_status(target, ec))) {
        boost::system::error_code folderEc;
        const auto resolved = boost::filesystem::weakly_canonical(target, ec);
        const auto folder = boost::filesystem::weakly_canonical(directory, folderEc);
        if (ec || folderEc || resolved.parent_path() != folder) {
            throw w32_exception(kInvalidAttachmentName, ZV_EINVAL);
        }
    }
    return target;
}

}  // namespace

WorkBaseTaskHandler::WorkBaseTaskHandler(ywAsyncRpcCommon::TaskManager* taskManager,
                                         const utf_string& deviceId, const utf_string& taskId)
    : TaskHandlerBase(taskManager, deviceId, taskId),
      ywCore::threadwork("WorkBaseTaskHandler"),
      m_idleLimitMs(kWaitResultsIdleLimitMs) {
    YW_LOG_VERBOSE << ToString();
}

WorkBaseTaskHandler::~WorkBaseTaskHandler() = default;

void WorkBaseTaskHandler::OnTaskCreated(ReceivedTaskData& task) {
    YW_LOG_VERBOSE << ToString();
    // The task's own shared pointer to this handler, so that the pool shares
    // its ownership.
    const auto self = std::dynamic_pointer_cast<WorkBaseTaskHandler>(task.GetCallback());
    ywCore::ICommandScheduler* const scheduler = m_taskManager->GetCommandScheduler();
    if (!scheduler) {
        throw w32_exception(ToString() + " - no command scheduler to run the task's work",
                            kNoSchedulerCode);
    }
    scheduler->GetThreadpool().submitwork(ywCore::threadwork_ptr_t(self));
}

bool WorkBaseTaskHandler::OnReceived(ReceivedTaskData&, const utf_string& deviceId,
                                     const SessionResult_t& result) {
    if (m_dataCounter.HasAllData()) {
        YW_LOG_VERBOSE << ToString() << ", result device ID [" << deviceId
                       << "], task was already completed, file is ignored.";
        return true;
    }
    const std::uint64_t count = m_dataCounter.Increment();
    m_lastCountedNs.store(NowNs());
    if (!result.IsSuccess(true)) {
        YW_LOG_WARN << ToString() << ", result device ID [" << deviceId << "], result error ["
                    << result.GetErrorCode() << "], message [" << result.GetErrorMessage()
                    << "], failed to process result: " << result.ToString();
    }
    // A failed transfer that still has its data object may be the last one:
    // its mark counts too, so the work learns of the failure at once instead
    // of waiting for a last object that will never come.
    const SessionEntry_ptr_t entry = result.GetEntry();
    const IDataExchange_ptr_t data = entry ? entry->GetData() : IDataExchange_ptr_t();
    if (!data) return false;
    const bool allData = data->GetProperties().GetBool(kAllSentProperty, false);
    YW_LOG_VERBOSE << ToString() << ", result device ID [" << deviceId << "], file counter ["
                   << count << "], all data flag [" << (allData ? 1 : 0) << "]";
    if (allData) m_dataCounter.SetAllData();
    return false;
}

bool WorkBaseTaskHandler::OnSent(ReceivedTaskData& task, const utf_string& deviceId,
                                 const SessionResult_t& result) {
    utf_string sessionId;
    if (const SessionEntry_ptr_t entry = result.GetEntry()) {
        sessionId = entry->GetSessionId();
        m_sentSessions.Add(sessionId);
    }
    YW_LOG_VERBOSE << ToString() << ", result device ID [" << deviceId << "], session ["
                   << sessionId << "]";
    return TaskHandlerBase::OnSent(task, deviceId, result);
}

void WorkBaseTaskHandler::OnSetCanceled(ReceivedTaskData& task) {
    YW_LOG_VERBOSE << ToString() << ", received device ID [" << task.GetDeviceId() << "]";
    MarkCancelled();
}

void WorkBaseTaskHandler::MarkCancelled() {
    m_cancelled.exchange(1);
    // Data arriving from now on is ignored.
    m_dataCounter.SetAllData();
}

DWORD WorkBaseTaskHandler::IdleWaitMs(std::int64_t beganNs, DWORD limitMs) const {
    if (limitMs == INFINITE) return INFINITE;
    constexpr std::int64_t kNsPerMs = 1000000;
    // A limit beyond a century stays finite without overflowing the clock.
    constexpr DWORD kLongestLimitMs = 100ULL * 366 * 24 * 3600 * 1000;
    const std::int64_t limitNs =
        static_cast<std::int64_t>(std::min(limitMs, kLongestLimitMs)) * kNsPerMs;
    const std::int64_t since = std::max(beganNs, m_lastCountedNs.load());
    const std::int64_t left = since + limitNs - NowNs();
    if (left <= 0) return 0;
    const auto leftMs = static_cast<DWORD>((left + kNsPerMs - 1) / kNsPerMs);
    // Only the exact value INFINITE waits without limit.
    return leftMs == INFINITE ? INFINITE - 1 : leftMs;
}

void WorkBaseTaskHandler::EndIdleTask(DWORD limitMs) {
    YW_LOG_WARN << ToString() << " - no data for [" << limitMs << "] ms, received ["
                << m_dataCounter.GetCount() << "] data files";
    MarkCancelled();
    m_taskManager->SendTaskError(
        m_deviceId, m_taskId, kIdleContext,
        "Task data was not complete within [" + std::to_string(limitMs) + "] ms", kErrorTimedOut,
        true, utf_string());
}

bool WorkBaseTaskHandler::WaitResults(SessionResults_t& results, bool clear) {
    const ReceivedTask_ptr_t task = m_taskManager->GetReceivedTask(m_taskId);
    if (!task) {
        throw w32_exception(ToString() + " - failed to retrieve ReceivedTask [" + m_taskId + "]",
                            kTaskNotFoundCode);
    }
    ReceivedTaskData& state = task->GetData();
    const ywCore::event_handle_t events[] = {state.GetCancelEvent(),
                                             GetThreadpoolRef().GetShutdownEvent()};
    const DWORD limitMs = m_idleLimitMs.load();
    const std::int64_t beganNs = NowNs();
    for (;;) {
        const DWORD waited =
            ywCore::WaitForMultipleEvents(2, events, false, IdleWaitMs(beganNs, limitMs));
        if (waited == WAIT_TIMEOUT) {
            if (IsCancelled()) return false;
            // A data object counted during the wait moved the limit on.
            if (IdleWaitMs(beganNs, limitMs) != 0) continue;
            EndIdleTask(limitMs);
            return false;
        }
        if (waited != 0) return false;
        if (IsCancelled()) return false;
        const bool allData = m_dataCounter.HasAllData();
        YW_LOG_VERBOSE << ToString() << " - signaled. All data flag [" << (allData ? 1 : 0) << "]";
        if (!allData) continue;
        // A counted object may still be on its way into the task's queue.
        if (m_dataCounter.GetCount() != state.GetResultCount()) continue;
        state.GetResults(results, clear);
        const bool cancelled = IsCancelled();
        YW_LOG_VERBOSE << ToString() << " - received [" << results.size()
                       << "] data files, cancelled flag [" << (cancelled ? 1 : 0) << "]";
        if (results.empty()) {
            throw w32_exception(ToString() + " - did not receive data files", kTaskNotFoundCode);
        }
        return !cancelled;
    }
}

IFileHolder_ptr_t WorkBaseTaskHandler::GetTaskXmlFile(SessionResults_t& results,
                                                      const utf_string& name) {
    const auto found = FindResultFile(results, name, __PRETTY_FUNCTION__);
    if (found == results.end()) {
        throw w32_exception("Task XML File was not found, cannot continue with task execution",
                            kFileNotFoundCode);
    }
    const IDataExchange_ptr_t data = found->GetEntry()->GetData();
    YW_LOG_VERBOSE << "found Task XML data file [" << data->GetName() << "]";
    if (data->Length() != 0) return GetDataAsFile(data, utf_string());
    YW_LOG_ERROR << "empty data file";
    throw w32_exception("empty data file", ZV_EINVAL);
}

void WorkBaseTaskHandler::SaveAttachmentFiles(SessionResults_t& results, file_list& files,
                                              const boost::filesystem::path& directory) {
    se_exception_initializer guard;
    for (const utf_string& listed : files) {
        const auto found = FindResultFile(results, listed, __PRETTY_FUNCTION__);
        if (found == results.end()) continue;
        const IDataExchange_ptr_t data = found->GetEntry()->GetData();
        const utf_string fileName = data->GetName();
        YW_LOG_VERBOSE << ToString() << " - processing attachment file [" << fileName
                       << "] : found in attachment files list.";
        guard.clear();
        try {
            const IFileHolder_ptr_t stored =
                data->GetAsFile(AttachmentTarget(directory, fileName).string());
            stored->SetDeleteOnClose(false);
            data->Close();
            results.erase(found);
        } catch (...) {
            guard.HandleCurrentException(kAttachmentSourceFile, kAttachmentSourceLine);
        }
        if (guard.size() != 0) {
            throw w32_exception(utf_string(__PRETTY_FUNCTION__) + " - " + ToString() +
                                    ", Error processing task attachment file [" + fileName +
                                    "] - " + guard.GetErrorText(),
                                guard.GetErrorCode(0));
        }
    }
}

}  // namespace ywAsyncRpcCommon
