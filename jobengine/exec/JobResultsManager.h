#pragma once
// Makes sure the result of every finished job execution reaches the server:
// builds the finished-job record from the child's exit and streams, stores
// it, sends it as "ProcessFinishedJobs", and sends it again under a new
// message id from its own thread until an answer acknowledges it or it
// expires. Stored results are loaded again at Start, so they survive a
// restart. Also builds the data of "ProcessJobProgress" messages.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/errors/ErrorText.h"
#include "jobengine/Limits.h"
#include "jobengine/exec/FinishedJobs.h"
#include "jobengine/exec/JobStreamOverflow.h"
#include "jobengine/records/JobResultInfo.h"
#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/records/TimeText.h"

namespace JobEngine {

class ScheduledJobStore;

// Where the engine itself ended an execution.
enum class JobEndCause {
    // The program's own end, its time-out or a cancel.
    Ended,
    // The engine's orderly stop ended it: a death by signal is "Canceled".
    EngineStopped,
    // Found at the engine's start: the engine ended while the job ran, and
    // nothing is known of the program's end. "Failed".
    EngineEnded,
};

// The error of a job that the engine's stop ended ("Job terminated by
// signal " + n + ", the job engine stopped"), and of one it lost by ending.
std::string engine_stopped_text(int signal);
extern const char* const kEngineEndedText;
// The error of a finished-job record past kMaxJobResultBytes.
std::string result_limit_text(std::size_t limit);

// Appends the entry for one finished execution to the record and sets its
// NotificationUri; false (after an error line) on an unexpected exception.
// The exit code is the exit status, or the negated signal number. A stream
// past its limit makes the result "Failed" with the limit's error, whatever
// the exit.
bool process_finished_jobs(ProcessFinishedJobs& record, ScheduledJobInfo_ptr_t job,
                           const zv::uuid::uuid_t& exec_id, int exit_code, std::string std_out,
                           const std::string& std_err, const JobStreamOverflow& overflow = {},
                           JobEndCause cause = JobEndCause::Ended);

class JobResultsManager {
public:
    // The wall clock in whole seconds; tests put their own in its place.
    using Clock_t = std::function<Datetime_t()>;

    struct PendingResult {
        zv::uuid::uuid_t ExecId{};
        // Of the stored result: which result of a job is the oldest.
        zv::uuid::uuid_t JobId{};
        Datetime_t CreationTime = 0;
        // Due for sending again at the first pass that starts after it.
        Datetime_t nextSend = 0;
        // CreationTime + ResultTTL; given up at the first pass that starts
        // more than one period after it.
        Datetime_t expires = 0;
        bool acknowledged = false;
        // The size of the result's record: its share of
        // kMaxStoredResultBytes.
        std::uint64_t bytes = 0;
        // Set only when the store refused the row: the result then lives in
        // memory alone (until acknowledged, expired, or the process ends).
        JobResultInfo_ptr unstored;
    };
    // Keyed by the message id of the latest transmission.
    using PendingMap = std::map<zv::uuid::uuid_t, PendingResult>;

    explicit JobResultsManager(ScheduledJobStore& store, Clock_t clock = now_datetime,
                               std::size_t max_stored = kMaxStoredResults,
                               std::uint64_t max_stored_bytes = kMaxStoredResultBytes);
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
    // kept in memory and sent again like the others). A record larger than
    // kMaxJobResultBytes is replaced by a "Failed" one naming the limit.
    // With kMaxStoredResults results kept, or when its record would take
    // the kept records past kMaxStoredResultBytes, the oldest unacknowledged
    // one of the same job (or of any job) makes room, logged and counted.
    bool SubmitJobResults(ScheduledJobInfo_ptr_t job, const zv::uuid::uuid_t& exec_id,
                          int exit_code, std::string std_out, const std::string& std_err,
                          const JobStreamOverflow& overflow = {},
                          JobEndCause cause = JobEndCause::Ended);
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
    // Whether a result of the job is kept (stored or in memory).
    bool has_result_of(const zv::uuid::uuid_t& job_id);
    // Results that made room for newer ones at kMaxStoredResults or
    // kMaxStoredResultBytes.
    std::uint64_t replaced_count() const { return m_replaced.load(); }

private:
    // With the lock held. _add_result is false when an entry already had
    // that message id (the new one is then dropped).
    void _populate_result_map();
    // `bytes` is the size of the record's text (which the send may have
    // taken from a stored result).
    bool _add_result(const JobResultInfo& result, std::size_t bytes, const std::string& message_id,
                     std::int64_t seconds, bool stored);
    void transmit_result(PendingMap::iterator position);
    void remove_result(PendingMap::iterator position);
    // With the lock held, before a new result of the job with a record of
    // that size is added: while the results are at the count or the new
    // record would take them past the bytes, the oldest unacknowledged
    // result of the job (or of any job) goes.
    void make_room_for(const zv::uuid::uuid_t& job_id, std::uint64_t bytes);

    void ResultsProcessor();
    // The configured period, at least one second.
    static std::int64_t period_secs();

    ScheduledJobStore& m_store;
    const Clock_t m_clock;
    const std::size_t m_maxStored;
    const std::uint64_t m_maxStoredBytes;
    std::atomic<std::uint64_t> m_replaced{0};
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
