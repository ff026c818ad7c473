#pragma once
// The base of the task handlers that do real work for a task arriving as one
// or more data objects. The handler is also a thread work: when its received
// task is created it hands itself to the pool of the task manager's command
// scheduler. While the task's data objects arrive it counts them and watches
// for the one the sender marked as the last ("AllSent"); the subclass's
// execute runs on a pool thread and calls WaitResults, which blocks until all
// data is in, the task ends or the pool shuts down.
//
// Life of one task: creation (work queued), OnReceived per data object,
// execute with WaitResults, the subclass's answer (OnSent per result sent),
// and at the end OnSetCanceled once the task leaves the task manager.
#include <atomic>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <list>

#include "AsyncRpcCommon/data/FileHolder.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "AsyncRpcCommon/tasks/DataCounter.h"
#include "AsyncRpcCommon/tasks/SignaledNameSet.h"
#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "core/base/types.h"
#include "core/threading/threadwork.h"

namespace ywAsyncRpcCommon {

// The task property with which the sender marks a task's last data object.
constexpr const utf_char* kAllSentProperty = "AllSent";

class WorkBaseTaskHandler : public TaskHandlerBase, public ywCore::threadwork {
public:
    // Names of attachments to store.
    using file_list = std::list<utf_string>;

    // The work's name is "WorkBaseTaskHandler" for every subclass.
    WorkBaseTaskHandler(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                        const utf_string& taskId);
    ~WorkBaseTaskHandler() override;

    // Records the session of the sent result, then logs as the base does.
    bool OnSent(ReceivedTaskData& task, const utf_string& deviceId,
                const SessionResult_t& result) override;
    // Counts the data object; false so that the task manager queues it for
    // WaitResults. Once all data is in (or the task ended) the object is
    // ignored: true, and nothing is queued.
    bool OnReceived(ReceivedTaskData& task, const utf_string& deviceId,
                    const SessionResult_t& result) override;
    // Submits this handler to the command scheduler's pool; what the pool
    // throws (not started, no work) leaves the call.
    void OnTaskCreated(ReceivedTaskData& task) override;
    // Marks the handler cancelled: later data is ignored, WaitResults ends.
    void OnSetCanceled(ReceivedTaskData& task) override;

    // Only inside this handler's own work. Blocks until the all-data mark has
    // been counted and every counted object is queued, then appends the
    // queued results in arrival order (taking them out of the task when
    // clear is set). True: collected and not cancelled. False: cancelled,
    // pool shut down, or no new data object for the idle limit (the task is
    // then answered with a completed error 110 and the handler marked
    // cancelled). Throws w32_exception 6 when the task is gone or nothing
    // was collected.
    bool WaitResults(SessionResults_t& results, bool clear);

    // The file of the successful result whose data is named so (any case),
    // unpacked when packed. Throws w32_exception 2 when there is none, 22
    // when its data is empty. The result stays in the list.
    static IFileHolder_ptr_t GetTaskXmlFile(SessionResults_t& results, const utf_string& name);

    // Stores each listed attachment found among the successful results in
    // the folder under its data object's own name, and takes its result out
    // of the list. A name that is not one plain entry of the folder is
    // refused with 22. The first failure throws w32_exception with its code;
    // the names after it are left.
    void SaveAttachmentFiles(SessionResults_t& results, file_list& files,
                             const boost::filesystem::path& directory);

protected:
    bool IsCancelled() const { return m_cancelled.load() != 0; }
    // Tests only: a shorter idle limit for WaitResults (INFINITE: none).
    void SetWaitResultsIdleLimitMs(DWORD limitMs) { m_idleLimitMs.store(limitMs); }

    // 1 once the task ended (or its data stopped coming); never reset.
    std::atomic<std::int64_t> m_cancelled{0};
    // The data objects counted, and whether the last of them is in.
    DataCounterImpl m_dataCounter;
    // Session IDs of the results this handler sent.
    SignaledNameSet_t m_sentSessions;

private:
    void MarkCancelled();
    // The wait's time-out until the idle limit passes (0 once it has).
    DWORD IdleWaitMs(std::int64_t beganNs, DWORD limitMs) const;
    // Ends a task whose data stopped coming: warning, handler marked,
    // completed error to the sender.
    void EndIdleTask(DWORD limitMs);

    std::atomic<DWORD> m_idleLimitMs;
    // When the last data object was counted (monotonic clock, ns).
    std::atomic<std::int64_t> m_lastCountedNs{0};
};

}  // namespace ywAsyncRpcCommon
