#pragma once
// Makes sure the result of every finished job execution reaches the server:
// builds the finished-job record from the child's exit and streams, stores
// it, sends it as "ProcessFinishedJobs", and sends it again under a new
// message id from its own thread until an answer acknowledges it or it
// expires. Stored results are loaded again at Start, so they survive a
// restart. Also builds the data of "ProcessJobProgress" messages.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/errors/ErrorText.h"
#include "jobengine/exec/FinishedJobs.h"
#include "jobengine/exec/JobStreamOverflow.h"
#include "jobengine/records/JobResultInfo.h"
#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/records/TimeText.h"

namespace JobEngine {

class ScheduledJobStore;

// Appends the entry for one finished execution to the record and sets its
// NotificationUri; false (after an error line) on an unexpected exception.
// The exit code is the exit status, or the negated signal number.
bool process_finished_jobs(ProcessFinishedJobs& record, ScheduledJobInfo_ptr_t job,
                           const zv::uuid::uuid_t& exec_id, int exit_code,
                           const std::string& std_out, const std::string& std_err,
                           const JobStreamOverflow& overflow = {});

class JobResultsManager {
public:
    // The wall clock in whole seconds; tests put their own in its place.
    using Clock_t = std::function<Datetime_t()>;

    struct PendingResult {
        zv::uuid::uuid_t ExecId{};
        // Due for sending again at the first pass that starts after it.
        Datetime_t nextSend = 0;
        // CreationTime + ResultTTL; given up at the first pass that starts
        // more than one period after it.
        Datetime_t expires = 0;
        bool acknowledged = false;
        // Set only when the store refused the row: the result then lives in
        // memory alone (until acknowledged, expired, or the process ends).
        JobResultInfo_ptr unstored;
    };
    // Keyed by the message id of the latest transmission.
    using PendingMap = std::map<zv::uuid::uuid_t, PendingResult>;

    explicit JobResultsManager(ScheduledJobStore& store, Clock_t clock = now_datetime);
    ~JobResultsManager();
    JobResultsManager(const JobResultsManager&) = delete;
    JobResultsManager& operator=(const JobResultsManager&) = delete;

    // Loads the stored results and starts the results thread; a second Start
    // does neither. SchedulerException "Unable to start results manager: "
    // when the thread cannot be made; the store's reading errors pass.
    void Start();
    // Stops the results thread (waking it, never cancelling it); then the
    // operations below do nothing. Pending results and rows stay.
    void Shutdown();

    // Builds, stores and sends the result of one finished execution; true
    // when it was built and sent (also when the store refused it: it is then
    // kept in memory and sent again like the others).
    bool SubmitJobResults(ScheduledJobInfo_ptr_t job, const zv::uuid::uuid_t& exec_id,
                          int exit_code, const std::string& std_out, const std::string& std_err,
                          const JobStreamOverflow& overflow = {});
    // One answer to a "ProcessFinishedJobs" request: its "ResponseTo", and
    // retry unless its data is the word true. A text that is no message id
    // raises "invalid uuid string".
    void acknowledge_response(const std::string& response_id, bool retry);
    void acknowledge_result(const zv::uuid::uuid_t& message_id, bool retry);
    // The data of one "ProcessJobProgress" message, or the empty text.
    std::string CreateJobProgressMsgData(ScheduledJobInfo_ptr_t job,
                                         const zv::uuid::uuid_t& exec_id,
                                         const std::string& progress);

    // One pass of the results thread over the pending results (what the
    // thread runs after each sleep); tests call it directly with their clock.
    void ResultsPass();

    // Inspection for tests, under the lock.
    PendingMap pending();
    bool running();

private:
    // With the lock held. _add_result is false when an entry already had
    // that message id (the new one is then dropped).
    void _populate_result_map();
    bool _add_result(const JobResultInfo& result, const std::string& message_id,
                     std::int64_t seconds, bool stored);
    void transmit_result(PendingMap::iterator position);
    void remove_result(PendingMap::iterator position);

    void ResultsProcessor();
    // The configured period, at least one second.
    static std::int64_t period_secs();

    ScheduledJobStore& m_store;
    const Clock_t m_clock;
    std::atomic<bool> m_shuttingDown{false};
    std::atomic<std::int32_t> m_ackCount{0};

    std::mutex m_lock;  // guards everything below
    std::condition_variable m_wake;
    bool m_running = false;
    bool m_stop = false;
    std::thread m_thread;
    PendingMap m_pending;
};

}  // namespace JobEngine
