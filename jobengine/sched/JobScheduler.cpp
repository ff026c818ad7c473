#include "jobengine/sched/JobScheduler.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <utility>

#include "Agent.Interprocess.Comm/PerformanceCounters.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "jobengine/Limits.h"
#include "jobengine/agent/AgentRequests.h"
#include "jobengine/agent/EngineTerminate.h"
#include "jobengine/exec/JobOutput.h"
#include "jobengine/exec/JobTypes.h"
#include "jobengine/sched/CronSchedule.h"

namespace JobEngine {

namespace {

const char* const kJobsRunning = "Jobs Running";
const char* const kJobsSubmitted = "Jobs Submitted";
const char* const kJobsFinished = "Jobs Finished";
const char* const kResultsNotified = "Results Notified";
const char* const kResultsNotifiedError = "Results Notified Error";
// Adds -1 to a counter (its arithmetic wraps).
constexpr unsigned long kMinusOne = static_cast<unsigned long>(-1);
// After the stop's grace: how long the SIGKILLed children may take to be
// reaped and their results stored.
constexpr std::chrono::seconds kStopReapWait{5};
// The next-execution flags of the queue: due now, and first scheduling.
constexpr int kFlagNow = 1;
constexpr int kFlagFirstScheduling = 2;

std::string JobLine(const zv::uuid::uuid_t& id) {
    return "JobID[" + zv::uuid::to_string(id) + "]: ";
}

std::string ExecLine(const zv::uuid::uuid_t& id) {
    return "ExecID[" + zv::uuid::to_string(id) + "]: ";
}

// A schedule that runs by its cron expression must have one that parses
// before anything is stored: otherwise the job would be accepted and never
// run. An empty expression is left to the next-execution computation.
void check_cron_expression(const ScheduledJob& job) {
    if (job.Frequency <= 0 && !job.RunOnce && !job.IsOneShot && !job.CronExpression.empty()) {
        static_cast<void>(Scheduler::parse_cron_expression(job.CronExpression));
    }
}

}  // namespace

const char* const JobScheduler::kCounterCategory = "Zorvik: Job Scheduler";

std::ostream& operator<<(std::ostream& out, JobScheduler::State state) {
    switch (state) {
        case JobScheduler::State::STARTING:
            return out << "STARTING";
        case JobScheduler::State::RUNNING:
            return out << "RUNNING";
        case JobScheduler::State::STOPPING:
            return out << "STOPPING";
        case JobScheduler::State::STOPPED:
            return out << "STOPPED";
    }
    return out;
}

JobScheduler::JobScheduler(ScheduledJobStore& store)
    : JobScheduler(store, JobExecutionEngine::Options()) {}

JobScheduler::JobScheduler(ScheduledJobStore& store, const JobExecutionEngine::Options& options)
    : m_store(store),
      m_queue(store),
      m_results(store),
      m_engine(std::make_unique<JobExecutionEngine>(options)) {
    PollFdManager& poll = m_engine->poll_manager();
    poll._results_proc_func = [this](const zv::uuid::uuid_t& execId, int exitCode,
                                     std::string stdOut, std::string stdErr,
                                     const JobStreamOverflow& overflow) {
        ProcessExecutionResults(execId, exitCode, std::move(stdOut), stdErr, overflow);
    };
    poll._progress_proc_func = [this](const zv::uuid::uuid_t& execId, const std::string& progress) {
        ProcessProgressResults(execId, progress);
    };
}

JobScheduler::~JobScheduler() {
    Stop();
    // The engine hands the executions that have ended to the results
    // callback as it closes, and that callback calls back into the engine
    // (RemoveExecution): it closes while everything that callback uses, the
    // pointer to the engine too, still exists. (reset clears the pointer
    // before the engine's destructor runs.)
    m_engine->Close();
    m_engine.reset();
}

void JobScheduler::InitPerformanceCounters(bool enabled) {
    std::lock_guard<std::mutex> lock(m_countersLock);
    if (m_countersOwner) return;
    if (enabled) {
        m_countersOwner = std::make_unique<zvIPC::PerformanceCounters>(std::vector<std::string>{
            kJobsRunning, kJobsSubmitted, kJobsFinished, kResultsNotified, kResultsNotifiedError});
    } else {
        m_countersOwner = std::make_unique<zvIPC::PerformanceCountersNoop>();
    }
    m_counters = m_countersOwner.get();
}

void JobScheduler::count(const char* counter, unsigned long amount) {
    if (zvIPC::IPerformanceCounters* counters = m_counters.load()) {
        counters->Increment(kCounterCategory, counter, amount);
    }
}

JobScheduler::State JobScheduler::GetState() {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_state;
}

void JobScheduler::Start() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (m_state == State::RUNNING) return;
        m_state = State::STARTING;
    }
    try {
        m_results.Start();
        report_interrupted_one_shots();
        m_queue.SetJobCallback([this](ScheduledJobInfo_ptr_t job) { job_due(std::move(job)); });
        m_queue.UpdateAllExecutionTimes();
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_state = State::RUNNING;
    } catch (const std::exception& e) {
        YW_LOG_ERROR << "unable to start the scheduler: " << e.what();
        Stop();
        TerminateEngine(true);
    }
}

void JobScheduler::Stop() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (m_state == State::STOPPED) return;
        m_state = State::STOPPING;
    }
    m_queue.Stop();
    end_running_executions();
    m_engine->Stop();
    m_results.Shutdown();
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_state = State::STOPPED;
}

void JobScheduler::report_interrupted_one_shots() {
    for (const ScheduledJobInfo_ptr_t& job : m_store.EnumerateScheduledJobs()) {
        // A one-shot job whose result was stored has ended; only its row
        // was left to go.
        if (!job->job.IsOneShot || m_results.has_result_of(job->JobID)) continue;
        // It may have done part of its work: it is reported, never run
        // again.
        YW_LOG_WARN << JobLine(job->JobID)
                    << "one-shot job was running when the job engine ended, reported as failed";
        if (!m_results.SubmitJobResults(job, zv::uuid::Generate(), 0, std::string(), std::string(),
                                        JobStreamOverflow(), JobEndCause::EngineEnded)) {
            YW_LOG_ERROR << JobLine(job->JobID) << "the failed one-shot job could not be reported";
        }
    }
}

void JobScheduler::end_running_executions() {
    const std::size_t ended = m_engine->EndAll();
    std::unique_lock<std::mutex> lock(m_runningLock);
    if (m_running.empty()) return;
    YW_LOG_INFO << "job engine stops: ending [" << ended << "] running job(s) of ["
                << m_running.size() << "]";
    // Their ends come through the results path, which stores them while the
    // results manager still runs: the grace, then the SIGKILL's reap.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs) + kStopReapWait;
    if (!m_runningChanged.wait_until(lock, deadline, [this] { return m_running.empty(); })) {
        YW_LOG_WARN << "job engine stops: [" << m_running.size()
                    << "] job(s) did not end, their results are not stored";
    }
}

zv::uuid::uuid_t JobScheduler::AddJob(const ScheduledJob& job) {
    std::lock_guard<std::mutex> lock(m_jobsLock);
    check_cron_expression(job);
    try {
        const zv::uuid::uuid_t id = zv::uuid::Generate();
        YW_LOG_INFO << JobLine(id) << "adding new job";
        if (!m_store.AddJob(id, job)) {
            YW_LOG_ERROR << JobLine(id) << "failed to add job";
            return zv::uuid::uuid_t{};
        }
        if (job.IsOneShot) {
            run_job(id, job);
        } else {
            update_next_execution(id, kFlagFirstScheduling);
        }
        return id;
    } catch (const std::exception&) {
        return zv::uuid::uuid_t{};
    }
}

DALStatus JobScheduler::UpdateJob(const zv::uuid::uuid_t& jobId, const ScheduledJob& job,
                                  bool executeImmediately) {
    std::lock_guard<std::mutex> lock(m_jobsLock);
    YW_LOG_INFO << JobLine(jobId) << "update";
    check_cron_expression(job);
    try {
        const DALStatus status = m_store.UpdateScheduledJob(jobId, job, true);
        if (status.code == DALStatus::kSuccess) {
            update_next_execution(
                jobId, executeImmediately ? kFlagNow | kFlagFirstScheduling : kFlagFirstScheduling);
            return status;
        }
        YW_LOG_ERROR << JobLine(jobId) << "failed to update job: " << status.message;
        return status;
    } catch (const std::exception& e) {
        YW_LOG_ERROR << JobLine(jobId) << "unexpected update failure: " << e.what();
        return DALStatus{DALStatus::kFailure, e.what()};
    }
}

DALStatus JobScheduler::RemoveJob(const zv::uuid::uuid_t& jobId) {
    std::lock_guard<std::mutex> lock(m_jobsLock);
    YW_LOG_INFO << JobLine(jobId) << "remove";
    m_queue.DisarmTimer();
    const DALStatus status = m_store.RemoveJob(jobId, true);
    m_queue.ArmNextJobExecution();
    return status;
}

DALStatus JobScheduler::RemoveJobs(const std::vector<zv::uuid::uuid_t>& jobIds) {
    std::lock_guard<std::mutex> lock(m_jobsLock);
    YW_LOG_INFO << "Removing multiple jobs...";
    m_queue.DisarmTimer();
    std::string failed;
    for (const zv::uuid::uuid_t& id : jobIds) {
        YW_LOG_INFO << JobLine(id) << "remove";
        const DALStatus status = m_store.RemoveJob(id, false);
        if (status.code == DALStatus::kSuccess) continue;
        if (status.code == DALStatus::kNotFound) {
            YW_LOG_WARN << JobLine(id) << "remove, job not found";
        } else {
            YW_LOG_ERROR << JobLine(id) << "remove failed: " << status.message;
        }
        if (!failed.empty()) failed += ' ';
        failed += zv::uuid::to_string(id);
    }
    m_queue.ArmNextJobExecution();
    if (failed.empty()) return DALStatus{};
    return DALStatus{DALStatus::kFailure, "Could not remove some jobs: " + failed};
}

DALStatus JobScheduler::CancelJob(const zv::uuid::uuid_t& execId) {
    YW_LOG_INFO << ExecLine(execId) << "cancelling";
    m_engine->CancelJob(execId);
    return DALStatus{};
}

DALStatus JobScheduler::Clear(const std::string& jobNamespace) {
    YW_LOG_INFO << "Removing jobs from namespace " << jobNamespace;
    std::lock_guard<std::mutex> lock(m_jobsLock);
    m_queue.DisarmTimer();
    const DALStatus status = m_store.Clear(jobNamespace);
    m_queue.ArmNextJobExecution();
    return status;
}

void JobScheduler::update_next_execution(const zv::uuid::uuid_t& jobId, int flags) {
    if (m_queue.UpdateJobExecutionTime(jobId, flags) == 0) {
        YW_LOG_WARN << JobLine(jobId) << "failed to set next execution time";
    }
}

void JobScheduler::job_due(ScheduledJobInfo_ptr_t job) {
    if (job) run_job(job->JobID, job->job);
}

void JobScheduler::run_job(const zv::uuid::uuid_t& jobId, const ScheduledJob& job) {
    const zv::uuid::uuid_t running = find_running_execution(jobId);
    if (!zv::uuid::IsNil(running)) {
        YW_LOG_WARN << "JobID[" << zv::uuid::to_string(jobId) << "] " << ExecLine(running)
                    << "skipping job execution, previous execution still running";
        return;
    }
    // Runs on the timer's thread: nothing may escape from here.
    zv::uuid::uuid_t execId{};
    try {
        execId = zv::uuid::Generate();
    } catch (const std::exception& e) {
        YW_LOG_ERROR << JobLine(jobId) << "failed to execute: " << e.what();
        return;
    }
    RunningJobInfo record{jobId, nullptr};
    try {
        if (job.IsOneShot) {
            auto copy = std::make_shared<ScheduledJobInfo>();
            copy->JobID = jobId;
            copy->job = job;
            copy->LastExecution = static_cast<Datetime_t>(std::time(nullptr));
            copy->NextExecution = 0;
            record.job = std::move(copy);
        }
        add_running_job(execId, record);
        YW_LOG_INFO << JobLine(jobId) << job.log_str();
        YW_LOG_INFO << "JobID[" << zv::uuid::to_string(jobId) << "] -> ExecID["
                    << zv::uuid::to_string(execId) << "]";
        m_engine->SubmitJob(execId, job.Job);
    } catch (const JobTypeNotFound&) {
        report_start_failure(execId, jobId, job, record.job,
                             "unrecognized job type, type not found: " + job.Job.JobType);
    } catch (const std::exception& e) {
        report_start_failure(execId, jobId, job, record.job, e.what());
    }
}

void JobScheduler::report_start_failure(const zv::uuid::uuid_t& execId,
                                        const zv::uuid::uuid_t& jobId, const ScheduledJob& job,
                                        ScheduledJobInfo_ptr_t copy, const std::string& error) {
    remove_running_job(execId);
    YW_LOG_ERROR << JobLine(jobId) << "failed to execute";
    // The server waits for a result of every execution it asked for, so a
    // start that failed is reported as an execution that failed.
    try {
        if (!copy) {
            copy = std::make_shared<ScheduledJobInfo>();
            copy->JobID = jobId;
            copy->job = job;
            copy->LastExecution = static_cast<Datetime_t>(std::time(nullptr));
        }
        constexpr int kStartFailedExitCode = 2;
        if (!m_results.SubmitJobResults(copy, execId, kStartFailedExitCode, std::string(), error)) {
            YW_LOG_ERROR << JobLine(jobId) << ExecLine(execId)
                         << "results not stored, the job is kept";
            return;
        }
        count(kResultsNotifiedError, 1);
        post_process_execution(copy);
    } catch (const std::exception& e) {
        YW_LOG_ERROR << JobLine(jobId) << "cannot report the failed start: " << e.what();
    }
}

void JobScheduler::post_process_execution(ScheduledJobInfo_ptr_t job) {
    if (!job || (!job->job.RunOnce && !job->job.IsOneShot)) return;
    YW_LOG_VERBOSE << JobLine(job->JobID) << "removing job";
    static_cast<void>(m_store.RemoveJob(job->JobID, false));
}

JobScheduler::RunningJobInfo JobScheduler::_get_running_job(const zv::uuid::uuid_t& execId) {
    {
        std::lock_guard<std::mutex> lock(m_runningLock);
        const auto found = m_running.find(execId);
        if (found != m_running.end()) return found->second;
    }
    YW_LOG_ERROR << ExecLine(execId) << "unknown job execution id";
    return m_emptyRunningJob;
}

ScheduledJobInfo_ptr_t JobScheduler::scheduled_job_of(const RunningJobInfo& record) {
    if (zv::uuid::IsNil(record.jobId) && !record.job) return nullptr;
    if (record.job) return record.job;
    ScheduledJobInfo_ptr_t job = m_store.FindJobByJobId(record.jobId);
    if (!job) YW_LOG_WARN << JobLine(record.jobId) << "has been deleted from schedule";
    return job;
}

ScheduledJobInfo_ptr_t JobScheduler::get_running_scheduled_job(const zv::uuid::uuid_t& execId) {
    return scheduled_job_of(_get_running_job(execId));
}

zv::uuid::uuid_t JobScheduler::find_running_execution(const zv::uuid::uuid_t& jobId) {
    std::lock_guard<std::mutex> lock(m_runningLock);
    for (const auto& entry : m_running) {
        if (entry.second.jobId == jobId) return entry.first;
    }
    return m_nilExecId;
}

void JobScheduler::add_running_job(const zv::uuid::uuid_t& execId, RunningJobInfo record) {
    {
        std::lock_guard<std::mutex> lock(m_runningLock);
        m_running.emplace(execId, std::move(record));
    }
    count(kJobsRunning, 1);
    count(kJobsSubmitted, 1);
}

void JobScheduler::remove_running_job(const zv::uuid::uuid_t& execId) {
    RunningJobInfo released;
    {
        std::lock_guard<std::mutex> lock(m_runningLock);
        const auto found = m_running.find(execId);
        if (found != m_running.end()) {
            // The job copy is released outside the lock.
            released = std::move(found->second);
            m_running.erase(found);
        }
    }
    m_runningChanged.notify_all();
    released.job.reset();
    count(kJobsRunning, kMinusOne);
    count(kJobsFinished, 1);
}

std::size_t JobScheduler::running_count() {
    std::lock_guard<std::mutex> lock(m_runningLock);
    return m_running.size();
}

void JobScheduler::ProcessExecutionResults(const zv::uuid::uuid_t& execId, int exitCode,
                                           std::string stdOut, const std::string& stdErr,
                                           const JobStreamOverflow& overflow) {
    YW_LOG_INFO << ExecLine(execId) << "processing results";
    const RunningJobInfo record = _get_running_job(execId);
    const ScheduledJobInfo_ptr_t job = scheduled_job_of(record);
    if (!job) {
        YW_LOG_WARN << ExecLine(execId) << "not found in running job cache, discarding results";
        // A job removed while it ran: its execution is over all the same, so
        // its records go and "Jobs Running" comes back down.
        if (!zv::uuid::IsNil(record.jobId)) {
            m_engine->RemoveExecution(execId);
            remove_running_job(execId);
        }
        return;
    }
    m_engine->RemoveExecution(execId);
    // A death by signal while the scheduler stops is the stop's doing.
    const JobEndCause cause = exitCode < 0 && GetState() == State::STOPPING
                                  ? JobEndCause::EngineStopped
                                  : JobEndCause::Ended;
    const bool stored = m_results.SubmitJobResults(job, execId, exitCode, std::move(stdOut), stdErr,
                                                   overflow, cause);
    remove_running_job(execId);
    if (!stored) {
        // The results manager is stopping or could not keep the result:
        // the one-shot or run-once row must stay, so that the job is found
        // again at the next start instead of being lost with its result.
        YW_LOG_ERROR << ExecLine(execId) << "results not stored, the job is kept";
        return;
    }
    count(exitCode != 0 ? kResultsNotifiedError : kResultsNotified, 1);
    post_process_execution(job);
}

void JobScheduler::ProcessProgressResults(const zv::uuid::uuid_t& execId,
                                          const std::string& progress) {
    YW_LOG_INFO << ExecLine(execId) << "processing progress";
    const ScheduledJobInfo_ptr_t job = get_running_scheduled_job(execId);
    if (!job) {
        YW_LOG_WARN << ExecLine(execId) << "not found in running job cache, discarding progress";
        return;
    }
    try {
        const zv::rjson parsed = zv::rjson::parse(progress);
        const JobOutput output = parsed.is_null() ? JobOutput() : JobOutput::from_json(parsed);
        const std::string data = m_results.CreateJobProgressMsgData(job, execId, output.data);
        if (data.empty()) {
            YW_LOG_WARN << ExecLine(execId) << "unable to create progress message data";
        } else {
            SendProcessJobProgress(data);
        }
    } catch (const std::exception&) {
        YW_LOG_ERROR << ExecLine(execId) << "cannot parse progress output";
    }
}

}  // namespace JobEngine
