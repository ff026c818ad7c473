#pragma once
// Decides which stored job runs next and when: keeps the scheduler timer
// armed for the stored job with the earliest next execution, hands that job
// to the due-job callback when the timer fires, records the run and the
// job's next time in the store, and arms again. The store is the queue:
// every arming asks it for the job due first.
//
// All times are read from the scheduler's wall clock (scheduler_now). After
// a step of that clock the timer wakes the queue (clockChanged), which
// computes from now the times the step left too far ahead.
//
// A job whose next time cannot be computed is logged and stored with
// NextExecution 0, so it is never armed and the others go on. When storing a
// job's new times fails, the computed times stay here and are written again
// before each arming; until then they, not the stored ones, decide when the
// job is due, and the timer is armed no sooner than one second ahead.
#include <functional>
#include <map>
#include <mutex>

#include "core/errors/ErrorText.h"
#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/records/TimeText.h"
#include "jobengine/sched/Timer.h"
#include "jobengine/store/ScheduledJobStore.h"

namespace JobEngine {

class JobQueueManager {
public:
    using JobCallback_t = std::function<void(ScheduledJobInfo_ptr_t)>;

    // Flag of UpdateJobExecutionTime: the job is due now.
    static constexpr int kExecuteNow = 1;
    // While stored times cannot be written, the timer is armed no sooner
    // than this many whole seconds ahead: it fires at the start of a
    // second, so two is at least one second away.
    static constexpr Datetime_t kStoreRetrySeconds = 2;

    // The store is not owned and must outlive the manager.
    explicit JobQueueManager(ScheduledJobStore& store);
    virtual ~JobQueueManager();
    JobQueueManager(const JobQueueManager&) = delete;
    JobQueueManager& operator=(const JobQueueManager&) = delete;

    // Installs the due-job callback, sets the floor to now, brings up the
    // timer (SchedulerTimerException passes to the caller) and has it call
    // timerTriggered. Again after Stop, a new timer and thread.
    void SetJobCallback(JobCallback_t callback);
    // The same under the name the service's start uses.
    void Start(JobCallback_t callback) { SetJobCallback(std::move(callback)); }

    // At each start: deletes one-shot and unreadable ("Corrupt") jobs,
    // computes every other job's next time from now and arms for the first;
    // returns it (empty when none).
    ScheduledJobInfo_ptr_t UpdateAllExecutionTimes();
    // Recomputes and stores one job's next time (flag kExecuteNow: due now;
    // otherwise the flags go to the computation) and re-arms; the new
    // NextExecution, or 0 when the job is not stored or its time cannot be
    // computed.
    Datetime_t UpdateJobExecutionTime(const zv::uuid::uuid_t& id, int flags);
    // Before jobs are removed; the next arming replaces the armed job.
    void DisarmTimer();
    ScheduledJobInfo_ptr_t ArmNextJobExecution();
    // The timer's callback, on its thread; the wake-up time is not used.
    void timerTriggered(const Datetime_t& when);
    // The timer's clock callback after a step of the wall clock: each job
    // whose times the step left further ahead of now than its schedule
    // allows gets its next execution computed from now (logged), and the
    // timer is armed again.
    void clockChanged();
    // Forgets the armed job and closes the timer.
    void Stop();

protected:
    // Both expect the queue lock to be held.
    ScheduledJobInfo_ptr_t _armNextJobExecution();
    // Sets and returns the job's NextExecution from its schedule; stores
    // nothing.
    Datetime_t& set_next_execution(ScheduledJobInfo& job, const Datetime_t& floor, int flags);

private:
    // NextExecution from the schedule, or 0 after logging the failure.
    void ComputeOrClear(ScheduledJobInfo& job, const Datetime_t& floor, int flags);
    // Stores the job's times; on failure keeps them for a later attempt.
    bool StoreTimes(const ScheduledJobInfo_ptr_t& job);
    // Writes the kept times again; true when none are left.
    bool RetryPendingTimes();
    // The job due first among the stored ones, the kept times in place of
    // the stored ones.
    ScheduledJobInfo_ptr_t NextJobWithPendingTimes();
    // After the callback of the job triggered at that time: its next time
    // from the stored row, unless a new time was set for it meanwhile.
    void advance_after_run(const zv::uuid::uuid_t& id, Datetime_t triggered);
    // With the queue lock held: a job whose times lie ahead of the clock
    // gets them from now, stored; true when it did. Also brings the floor
    // back to now.
    bool bring_to_clock(const ScheduledJobInfo_ptr_t& job, Datetime_t now);

    ScheduledJobStore& m_store;
    std::mutex m_queueLock;
    JobCallback_t m_callback;
    Datetime_t m_floor = 0;
    ScheduledJobInfo_ptr_t m_nextJob;
    // The job whose callback runs (nil between callbacks), and whether its
    // time was set anew since it was handed out.
    zv::uuid::uuid_t m_handedOut{};
    bool m_handedOutUpdated = false;
    // Jobs whose computed times the store has not taken yet.
    std::map<zv::uuid::uuid_t, ScheduledJobInfo_ptr_t> m_pendingTimes;
    // Declared last: destroyed (closed) first, while the rest still exists.
    Scheduler::Timer m_timer;
};

}  // namespace JobEngine
