#include "jobengine/sched/JobQueueManager.h"

#include <algorithm>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "core/logging/logsite.h"
#include "jobengine/records/JobDescription.h"
#include "jobengine/sched/NextExecution.h"

namespace JobEngine {

namespace {

// The head of a log line about one job.
std::string QueueJobLine(const zv::uuid::uuid_t& id) {
    return "JobID[" + zv::uuid::to_string(id) + "]: ";
}

}  // namespace

JobQueueManager::JobQueueManager(ScheduledJobStore& store) : m_store(store) {}

JobQueueManager::~JobQueueManager() = default;

void JobQueueManager::SetJobCallback(JobCallback_t callback) {
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_callback = std::move(callback);
        m_floor = scheduler_now();
    }
    m_timer.Initialize();
    m_timer.set_callback([this](const Datetime_t& when) { timerTriggered(when); });
    m_timer.set_clock_callback([this] { clockChanged(); });
}

void JobQueueManager::clockChanged() {
    std::lock_guard<std::mutex> lock(m_queueLock);
    const Datetime_t now = scheduler_now();
    YW_LOG_INFO << "the wall clock was set, now [" << print_datetime(now)
                << "]: checking the next executions";
    for (ScheduledJobInfo_ptr_t job : m_store.EnumerateScheduledJobs()) {
        const auto pending = m_pendingTimes.find(job->JobID);
        if (pending != m_pendingTimes.end()) job = pending->second;
        if (job->job.Job.JobType == JobDescription::kCorruptJobType) continue;
        bring_to_clock(job, now);
    }
    _armNextJobExecution();
}

bool JobQueueManager::bring_to_clock(const ScheduledJobInfo_ptr_t& job, Datetime_t now) {
    // After a step back the floor (the time of the last run triggered) may
    // lie ahead of now too; times computed from now must be armed.
    if (m_floor > now) m_floor = now;
    if (!LiesAheadOfClock(*job, now)) return false;
    const Datetime_t last = job->LastExecution;
    const Datetime_t next = job->NextExecution;
    ComputeOrClear(*job, now, kNextFromNow);
    YW_LOG_WARN << QueueJobLine(job->JobID) << "LastExecution [" << print_datetime(last)
                << "] or NextExecution [" << print_datetime(next) << "] lies ahead of now ["
                << print_datetime(now)
                << "] further than the schedule allows (the wall clock was set back): next "
                   "execution computed from now ["
                << print_datetime(job->NextExecution) << "]";
    if (job->JobID == m_handedOut) m_handedOutUpdated = true;
    StoreTimes(job);
    return true;
}

ScheduledJobInfo_ptr_t JobQueueManager::UpdateAllExecutionTimes() {
    std::lock_guard<std::mutex> lock(m_queueLock);
    const std::list<ScheduledJobInfo_ptr_t> jobs = m_store.EnumerateScheduledJobs();
    m_floor = scheduler_now();
    m_handedOutUpdated = true;
    // This pass computes every job's times anew.
    m_pendingTimes.clear();
    {
        const std::unique_ptr<StoreTransaction> transaction = m_store.BeginTransaction();
        for (const ScheduledJobInfo_ptr_t& job : jobs) {
            if (job->job.IsOneShot) {
                m_store.RemoveJob(job->JobID, false);
            } else if (job->job.Job.JobType == JobDescription::kCorruptJobType) {
                YW_LOG_WARN << QueueJobLine(job->JobID) << "removing unreadable job from db";
                m_store.RemoveJob(job->JobID, false);
            } else {
                ComputeOrClear(*job, m_floor, 0);
                StoreTimes(job);
            }
        }
        transaction->SetCommit(true);
    }
    return _armNextJobExecution();
}

Datetime_t JobQueueManager::UpdateJobExecutionTime(const zv::uuid::uuid_t& id, int flags) {
    std::lock_guard<std::mutex> lock(m_queueLock);
    const ScheduledJobInfo_ptr_t job = m_store.FindJobByJobId(id);
    if (!job) {
        YW_LOG_ERROR << QueueJobLine(id) << "cannot find job";
        return 0;
    }
    if (id == m_handedOut) m_handedOutUpdated = true;
    try {
        if ((flags & kExecuteNow) != 0) {
            job->NextExecution = scheduler_now();
        } else {
            set_next_execution(*job, scheduler_now(), flags);
        }
        if (StoreTimes(job)) _armNextJobExecution();
    } catch (const std::exception& e) {
        YW_LOG_ERROR << QueueJobLine(id) << "update next execution time failed: " << e.what();
        return 0;
    }
    return job->NextExecution;
}

void JobQueueManager::DisarmTimer() {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_timer.disarm();
}

ScheduledJobInfo_ptr_t JobQueueManager::ArmNextJobExecution() {
    std::lock_guard<std::mutex> lock(m_queueLock);
    return _armNextJobExecution();
}

ScheduledJobInfo_ptr_t JobQueueManager::_armNextJobExecution() {
    const bool stored = RetryPendingTimes();
    m_nextJob = stored ? m_store.GetNextExecutionJob(m_floor) : NextJobWithPendingTimes();
    // While times wait to be written, every arming is also the next attempt
    // to write them, so it is spaced out.
    const Datetime_t earliest = stored ? 0 : scheduler_now() + kStoreRetrySeconds;
    if (m_nextJob) {
        YW_LOG_INFO << QueueJobLine(m_nextJob->JobID) << "is next job set for "
                    << print_datetime(m_nextJob->NextExecution);
        m_timer.set(std::max(m_nextJob->NextExecution, earliest));
    } else {
        // An engine with nothing scheduled (a new one, for one) is idle, not
        // in trouble.
        YW_LOG_INFO << "No jobs have enabled schedules.";
        if (stored) {
            m_timer.disarm();
        } else {
            m_timer.set(earliest);
        }
    }
    return m_nextJob;
}

void JobQueueManager::timerTriggered(const Datetime_t& /*when*/) {
    ScheduledJobInfo_ptr_t job;
    JobCallback_t callback;
    Datetime_t triggered = 0;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        job = m_nextJob;
        if (!job) {
            _armNextJobExecution();
            return;
        }
        // A wall-clock step back, or an expiry that is not this job's, must
        // not run the job before its time (and again at it); times the step
        // left further ahead than the schedule allows are computed anew.
        const Datetime_t now = scheduler_now();
        if (job->NextExecution > now) {
            YW_LOG_INFO << QueueJobLine(job->JobID) << "attempted to trigger out of schedule";
            bring_to_clock(job, now);
            _armNextJobExecution();
            return;
        }
        callback = m_callback;
        triggered = job->NextExecution;
        m_handedOut = job->JobID;
        m_handedOutUpdated = false;
    }
    YW_LOG_VERBOSE << QueueJobLine(job->JobID) << "triggered";
    // The callback runs on the timer's thread, where an exception would end
    // the process; the job counts as run all the same, so its times move on.
    try {
        if (callback) callback(job);
    } catch (const std::exception& e) {
        YW_LOG_ERROR << QueueJobLine(job->JobID) << "job callback failed: " << e.what();
    }

    std::lock_guard<std::mutex> lock(m_queueLock);
    advance_after_run(job->JobID, triggered);
    m_handedOut = zv::uuid::uuid_t{};
    _armNextJobExecution();
}

void JobQueueManager::advance_after_run(const zv::uuid::uuid_t& id, Datetime_t triggered) {
    m_floor = triggered;
    // The callback ran unlocked: a new time set meanwhile (the job made due
    // now, a new schedule, the job removed) wins over this run's advance.
    if (m_handedOutUpdated) return;
    const auto pending = m_pendingTimes.find(id);
    const ScheduledJobInfo_ptr_t job =
        pending != m_pendingTimes.end() ? pending->second : m_store.FindJobByJobId(id);
    if (!job || job->NextExecution != triggered) return;
    job->LastExecution = triggered;
    // A run-once job keeps NextExecution equal to LastExecution, so it is
    // never chosen again.
    if (!job->job.RunOnce) ComputeOrClear(*job, m_floor, 0);
    StoreTimes(job);
}

Datetime_t& JobQueueManager::set_next_execution(ScheduledJobInfo& job, const Datetime_t& floor,
                                                int flags) {
    job.NextExecution = job.calcNextExecution(floor, flags);
    return job.NextExecution;
}

void JobQueueManager::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_nextJob.reset();
        // A last attempt; the next start computes every time anew.
        RetryPendingTimes();
        m_pendingTimes.clear();
    }
    m_timer.close();
}

void JobQueueManager::ComputeOrClear(ScheduledJobInfo& job, const Datetime_t& floor, int flags) {
    try {
        set_next_execution(job, floor, flags);
        // A last run that the computation took as a run now (it lay ahead of
        // the clock) is stored as one: a job is armed only when its next run
        // comes after its last.
        const Datetime_t now = scheduler_now();
        if (job.NextExecution != 0 && job.LastExecution > now &&
            job.LastExecution >= job.NextExecution) {
            job.LastExecution = now;
        }
    } catch (const std::exception& e) {
        // Stored as never due: the job waits for a new schedule instead of
        // stopping the others or running again at once.
        YW_LOG_ERROR << QueueJobLine(job.JobID)
                     << "update next execution time failed: " << e.what();
        job.NextExecution = 0;
    }
}

bool JobQueueManager::StoreTimes(const ScheduledJobInfo_ptr_t& job) {
    if (m_store.UpdateScheduledJobExecution(*job)) {
        m_pendingTimes.erase(job->JobID);
        return true;
    }
    // A copy: the callback's holder of the job does not see later changes.
    m_pendingTimes[job->JobID] = std::make_shared<ScheduledJobInfo>(*job);
    return false;
}

bool JobQueueManager::RetryPendingTimes() {
    for (auto it = m_pendingTimes.begin(); it != m_pendingTimes.end();) {
        if (m_store.UpdateScheduledJobExecution(*it->second)) {
            it = m_pendingTimes.erase(it);
        } else {
            ++it;
        }
    }
    return m_pendingTimes.empty();
}

ScheduledJobInfo_ptr_t JobQueueManager::NextJobWithPendingTimes() {
    // The store's own choice, made here over the kept times.
    ScheduledJobInfo_ptr_t next;
    for (ScheduledJobInfo_ptr_t job : m_store.EnumerateScheduledJobs()) {
        const auto pending = m_pendingTimes.find(job->JobID);
        if (pending != m_pendingTimes.end()) job = pending->second;
        if (job->job.IsOneShot || job->NextExecution < m_floor ||
            job->NextExecution <= job->LastExecution) {
            continue;
        }
        if (!next || job->NextExecution < next->NextExecution) next = job;
    }
    return next;
}

}  // namespace JobEngine
