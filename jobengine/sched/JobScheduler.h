#pragma once
// The centre of the job engine: keeps the scheduled jobs through the store
// and the job queue, turns each due job into a running child through the
// execution engine, hands the end of every execution and each progress
// report to the results manager, and serves the server's scheduler requests
// (SchedulerRequests.cpp).
//
// Locks, outermost first: the jobs lock (the job-changing requests; for a
// one-shot job it covers the whole start), then the queue's and the store's
// own; the running lock is innermost and held only for lookups, inserts and
// erases of the running executions. Results arrive on the execution
// engine's results thread with no lock of the process registry held, so
// their handling may start children.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/errors/ErrorText.h"
#include "jobengine/exec/JobExecutionEngine.h"
#include "jobengine/exec/JobResultsManager.h"
#include "jobengine/exec/JobStreamOverflow.h"
#include "jobengine/records/ScheduledJob.h"
#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/sched/JobQueueManager.h"
#include "jobengine/store/DALStatus.h"
#include "jobengine/store/ScheduledJobStore.h"

namespace ywAsyncRpcCommon {
class AgentMessage_t;
}
namespace zvIPC {
class IPerformanceCounters;
}

namespace JobEngine {

class JobScheduler {
public:
    enum class State { STARTING = 0, RUNNING = 1, STOPPING = 2, STOPPED = 3 };

    struct RunningJobInfo {
        zv::uuid::uuid_t jobId{};
        // Only for a one-shot job: a private copy, so that its results can
        // be attributed after the job has left the store.
        ScheduledJobInfo_ptr_t job;
    };

    // The category of the scheduler's counters.
    static const char* const kCounterCategory;

    // The engine's job types are loaded from the configuration's plug-ins
    // root; its errors pass to the caller.
    explicit JobScheduler(ScheduledJobStore& store);
    // Tests only: the engine with a lowered grace or stream limit.
    JobScheduler(ScheduledJobStore& store, const JobExecutionEngine::Options& options);
    // Stops the scheduler; executions still running are not ended.
    ~JobScheduler();
    JobScheduler(const JobScheduler&) = delete;
    JobScheduler& operator=(const JobScheduler&) = delete;

    // Only the first call has an effect: the shared-memory counters when
    // enabled, otherwise counters that count nothing.
    void InitPerformanceCounters(bool enabled);
    void InitializePerformanceCounters(bool enabled) { InitPerformanceCounters(enabled); }

    // A failure while starting stops what was started and ends the engine
    // (TerminateEngine). Before the stored jobs are scheduled, each one-shot
    // job left in the store without a stored result (the engine ended while
    // it ran) gets a "Failed" result; the one-shot rows then go, and none
    // runs again.
    void Start();
    // Ends the executions still running (SIGTERM to their groups, SIGKILL
    // after the stop's grace) and stores their results, "Canceled" with
    // the stop named, before the results manager stops.
    void Stop();
    State GetState();

    // A schedule that uses its cron expression has it parsed first: an
    // invalid one raises std::invalid_argument "Invalid cron expression: " +
    // text and nothing is stored. Otherwise the new JobID, or the nil UUID
    // when the job could not be added.
    zv::uuid::uuid_t AddJob(const ScheduledJob& job);
    // The same check of the cron expression, then the store's status.
    DALStatus UpdateJob(const zv::uuid::uuid_t& jobId, const ScheduledJob& job,
                        bool executeImmediately);
    DALStatus RemoveJob(const zv::uuid::uuid_t& jobId);
    DALStatus RemoveJobs(const std::vector<zv::uuid::uuid_t>& jobIds);
    // Always code 0: the execution's deadline becomes now, if it runs.
    DALStatus CancelJob(const zv::uuid::uuid_t& execId);
    DALStatus Clear(const std::string& jobNamespace);

    // The scheduler's requests and the answers to its results; false when
    // the message type is none of them.
    bool HandleSchedulerMessage(const ywAsyncRpcCommon::AgentMessage_t& message,
                                ywAsyncRpcCommon::AgentMessage_t& answer, bool& respond);
    static std::string make_exception_response(const std::string& message);
    static std::string make_job_not_found_response(const std::string& jobId);

    // The end of one execution, and one progress block of a running one;
    // both come from the execution engine's threads.
    void ProcessExecutionResults(const zv::uuid::uuid_t& execId, int exitCode, std::string stdOut,
                                 const std::string& stdErr, const JobStreamOverflow& overflow = {});
    void ProcessProgressResults(const zv::uuid::uuid_t& execId, const std::string& progress);

    // Inspection for tests and benchmarks.
    JobResultsManager& results_manager() { return m_results; }
    JobExecutionEngine& execution_engine() { return *m_engine; }
    std::size_t running_count();

private:
    // The due-job callback that the queue calls on the timer's thread.
    void job_due(ScheduledJobInfo_ptr_t job);
    void run_job(const zv::uuid::uuid_t& jobId, const ScheduledJob& job);
    // A start that failed, reported as an execution that ended with code 2.
    void report_start_failure(const zv::uuid::uuid_t& execId, const zv::uuid::uuid_t& jobId,
                              const ScheduledJob& job, ScheduledJobInfo_ptr_t copy,
                              const std::string& error);
    void post_process_execution(ScheduledJobInfo_ptr_t job);
    // Start's report of the one-shot jobs the last run of the engine lost.
    void report_interrupted_one_shots();
    // Stop's end of the executions still running.
    void end_running_executions();
    void update_next_execution(const zv::uuid::uuid_t& jobId, int flags);
    RunningJobInfo _get_running_job(const zv::uuid::uuid_t& execId);
    ScheduledJobInfo_ptr_t get_running_scheduled_job(const zv::uuid::uuid_t& execId);
    // The job of a running record: its copy, or the stored job.
    ScheduledJobInfo_ptr_t scheduled_job_of(const RunningJobInfo& record);
    zv::uuid::uuid_t find_running_execution(const zv::uuid::uuid_t& jobId);
    void add_running_job(const zv::uuid::uuid_t& execId, RunningJobInfo record);
    void remove_running_job(const zv::uuid::uuid_t& execId);
    void count(const char* counter, unsigned long amount);

    // The requests' common paths (SchedulerRequests.cpp).
    bool check_running(ywAsyncRpcCommon::AgentMessage_t& answer);
    bool handle_jobid_request(ywAsyncRpcCommon::AgentMessage_t& answer,
                              const ywAsyncRpcCommon::AgentMessage_t& message,
                              const std::function<DALStatus(const zv::uuid::uuid_t&)>& operation);
    void handle_message_type(const std::string& type,
                             const ywAsyncRpcCommon::AgentMessage_t& message,
                             ywAsyncRpcCommon::AgentMessage_t& answer, bool& respond);

    const zv::uuid::uuid_t m_nilExecId{};
    const RunningJobInfo m_emptyRunningJob{};
    std::mutex m_stateLock;
    State m_state = State::STOPPED;
    ScheduledJobStore& m_store;
    JobQueueManager m_queue;
    JobResultsManager m_results;
    std::map<zv::uuid::uuid_t, RunningJobInfo> m_running;
    std::unique_ptr<JobExecutionEngine> m_engine;
    std::mutex m_jobsLock;
    std::mutex m_runningLock;
    // Notified whenever an execution leaves the running executions.
    std::condition_variable m_runningChanged;
    std::mutex m_countersLock;
    std::unique_ptr<zvIPC::IPerformanceCounters> m_countersOwner;
    std::atomic<zvIPC::IPerformanceCounters*> m_counters{nullptr};
};

// The state's text form; any other value writes nothing.
std::ostream& operator<<(std::ostream& out, JobScheduler::State state);

}  // namespace JobEngine
