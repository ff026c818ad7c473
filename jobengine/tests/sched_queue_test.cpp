// The job queue over a real store on a temporary file: arming from the
// store, expiries one after the other, run-once jobs, the start's pass over
// one-shot, unreadable and unparsable jobs, jobs made due now (also during
// their own callback), expiries that come before their job's time, and
// times the store will not take.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/records/TimeText.h"
#include "jobengine/sched/JobQueueManager.h"
#include "jobengine/sched/NextExecution.h"
#include "jobengine/sched/Timer.h"
#include "jobengine/store/ScheduledJobStore.h"
#include "jobengine/tests/sched_timer_support.h"
#include "jobengine/tests/store_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

using JobEngine::Datetime_t;
using JobEngine::now_datetime;
using JobEngine::ScheduledJobInfo_ptr_t;
using namespace std::chrono_literals;

class QueueTest : public storetest::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        ASSERT_TRUE(OpenStore());
    }
    void TearDown() override { queue.Stop(); }

    void StartQueue() {
        queue.SetJobCallback([this](ScheduledJobInfo_ptr_t job) {
            if (m_inCallback.exchange(true)) m_overlapped = true;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_due.push_back(job->JobID);
            }
            m_inCallback = false;
        });
    }
    zv::uuid::uuid_t AddJob(const JobEngine::ScheduledJob& job = storetest::MakeJob()) {
        const zv::uuid::uuid_t id = zv::uuid::Generate();
        EXPECT_TRUE(store->AddJob(id, job));
        return id;
    }
    // Writes a job's times as the queue would.
    void PutTimes(const zv::uuid::uuid_t& id, Datetime_t last, Datetime_t next) {
        const ScheduledJobInfo_ptr_t job = store->FindJobByJobId(id);
        ASSERT_TRUE(job);
        job->LastExecution = last;
        job->NextExecution = next;
        ASSERT_TRUE(store->UpdateScheduledJobExecution(*job));
    }
    ScheduledJobInfo_ptr_t Stored(const zv::uuid::uuid_t& id) { return store->FindJobByJobId(id); }
    std::vector<zv::uuid::uuid_t> Due() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_due;
    }
    bool WaitDue(std::size_t count, std::chrono::milliseconds deadline = 5000ms) {
        return zvtest::WaitUntil([&] { return Due().size() >= count; }, deadline);
    }
    static std::string JobLine(const zv::uuid::uuid_t& id, const std::string& text) {
        return "JobID[" + zv::uuid::to_string(id) + "]: " + text;
    }
    bool Logged(const std::string& text) const {
        for (const auto& line : zvtest::LogTexts()) {
            if (line == text) return true;
        }
        return false;
    }

    JobEngine::JobQueueManager queue{*store};
    std::atomic<bool> m_overlapped{false};

private:
    std::atomic<bool> m_inCallback{false};
    std::mutex m_lock;
    std::vector<zv::uuid::uuid_t> m_due;
};

TEST_F(QueueTest, WithoutJobsTheTimerIsDisarmedUntilAJobIsAdded) {
    StartQueue();
    EXPECT_FALSE(queue.UpdateAllExecutionTimes());
    EXPECT_TRUE(Logged("No jobs have enabled schedules."));
    // Told as information: an engine without jobs is idle, not failing.
    const auto told = zvtest::LinesContaining("No jobs have enabled schedules.");
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(static_cast<std::uint64_t>(ywCore::logger::info), told.back().level);
    EXPECT_EQ(0ns, schedtest::TimerRemaining());

    const auto id = AddJob();
    const Datetime_t next = queue.UpdateJobExecutionTime(id, 0);
    EXPECT_GT(next, 0);
    EXPECT_EQ(next, Stored(id)->NextExecution);
    // Armed (a first run drawn at the very start fires at once, then the
    // next is armed a period on).
    EXPECT_TRUE(zvtest::WaitUntil([] { return schedtest::TimerRemaining() > 0ns; }));
    EXPECT_TRUE(Logged(JobLine(id, "is next job set for " + JobEngine::print_datetime(next))));
}

TEST_F(QueueTest, TwoJobsDueInTheSameSecondRunOneAfterTheOther) {
    // Started before the jobs' time is read: starting sets the queue's floor
    // to the current second.
    StartQueue();
    const Datetime_t now = now_datetime();
    const auto first = AddJob();
    const auto second = AddJob();
    PutTimes(first, 0, now);
    PutTimes(second, 0, now);
    queue.ArmNextJobExecution();
    ASSERT_TRUE(WaitDue(2));
    const auto due = Due();
    EXPECT_NE(due[0], due[1]);
    EXPECT_FALSE(m_overlapped);
    for (const auto& id : {first, second}) {
        // Each run recorded, and the next one a period on.
        ASSERT_TRUE(zvtest::WaitUntil([&] { return Stored(id)->LastExecution == now; }));
        EXPECT_EQ(now + 60, Stored(id)->NextExecution);
    }
    ASSERT_TRUE(zvtest::WaitUntil([] { return schedtest::TimerRemaining() > 55s; }));
    EXPECT_EQ(2u, Due().size());
}

// The callback runs on the timer's thread: its exception is logged there
// and the job counts as run, so it is not handed over again at once.
TEST_F(QueueTest, ACallbackThatThrowsIsLoggedAndTheJobsTimesMoveOn) {
    std::atomic<int> calls{0};
    queue.SetJobCallback([&calls](ScheduledJobInfo_ptr_t) {
        ++calls;
        throw std::runtime_error("no execution id");
    });
    const Datetime_t now = now_datetime();
    const auto id = AddJob();
    PutTimes(id, 0, now);
    queue.ArmNextJobExecution();
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Stored(id)->LastExecution == now; }));
    EXPECT_EQ(now + 60, Stored(id)->NextExecution);
    EXPECT_TRUE(Logged(JobLine(id, "job callback failed: no execution id")));
    ASSERT_TRUE(zvtest::WaitUntil([] { return schedtest::TimerRemaining() > 55s; }));
    EXPECT_EQ(1, calls.load());
}

TEST_F(QueueTest, ARunOnceJobTriggersOnce) {
    auto job = storetest::MakeJob();
    job.RunOnce = true;
    const auto id = AddJob(job);
    StartQueue();
    const Datetime_t now = now_datetime();
    const Datetime_t next =
        queue.UpdateJobExecutionTime(id, JobEngine::JobQueueManager::kExecuteNow);
    EXPECT_GE(next, now);
    EXPECT_LE(next, now_datetime());
    ASSERT_TRUE(WaitDue(1));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Stored(id)->LastExecution != 0; }));
    EXPECT_EQ(Stored(id)->LastExecution, Stored(id)->NextExecution);
    // Never chosen again: the re-arm finds nothing.
    ASSERT_TRUE(zvtest::WaitUntil([] { return schedtest::TimerRemaining() == 0ns; }));
    EXPECT_FALSE(queue.ArmNextJobExecution());
    EXPECT_EQ(1u, Due().size());
}

TEST_F(QueueTest, TheStartDeletesOneShotJobsSilentlyAndUnreadableOnesWithAWarning) {
    auto oneShot = storetest::MakeJob();
    oneShot.IsOneShot = true;
    const auto oneShotId = AddJob(oneShot);
    const auto kept = AddJob();
    const auto unreadable = zv::uuid::Generate();
    {
        JobEngine::ScheduledJobStore other;
        ASSERT_TRUE(other.SetSecret(storetest::kKeyB));
        ASSERT_TRUE(other.Open(db, false, false));
        ASSERT_TRUE(other.AddJob(unreadable, storetest::MakeJob()));
    }
    StartQueue();
    const Datetime_t start = now_datetime();
    const ScheduledJobInfo_ptr_t armed = queue.UpdateAllExecutionTimes();

    ASSERT_TRUE(armed);
    EXPECT_EQ(kept, armed->JobID);
    EXPECT_FALSE(Stored(oneShotId));
    EXPECT_FALSE(Stored(unreadable));
    EXPECT_TRUE(Logged(JobLine(unreadable, "removing unreadable job from db")));
    EXPECT_TRUE(zvtest::LinesContaining(zv::uuid::to_string(oneShotId)).empty());
    // A first run spread over one period from the start.
    EXPECT_GE(Stored(kept)->NextExecution, start);
    EXPECT_LE(Stored(kept)->NextExecution, now_datetime() + 60);
}

TEST_F(QueueTest, AJobWhoseTimeCannotBeComputedIsStoredNeverDueAndTheOthersGoOn) {
    auto cron = storetest::MakeJob();
    cron.Frequency = 0;
    cron.CronExpression = "0 0 * * 8";
    const auto broken = AddJob(cron);
    // Never due while the test runs.
    auto later = storetest::MakeJob();
    later.Start = now_datetime() + 3600;
    const auto good = AddJob(later);
    PutTimes(broken, 0, 1700000000);
    const std::string failed =
        "update next execution time failed: Invalid cron expression: 0 0 * * 8";

    // At the start.
    StartQueue();
    const ScheduledJobInfo_ptr_t armed = queue.UpdateAllExecutionTimes();
    ASSERT_TRUE(armed);
    EXPECT_EQ(good, armed->JobID);
    EXPECT_EQ(0, Stored(broken)->NextExecution);
    EXPECT_GT(Stored(good)->NextExecution, 0);
    EXPECT_TRUE(Logged(JobLine(broken, failed)));

    // After a run: recorded, then never due again.
    zvtest::ClearLog();
    const Datetime_t now = now_datetime();
    PutTimes(broken, 0, now);
    queue.ArmNextJobExecution();
    ASSERT_TRUE(WaitDue(1));
    ASSERT_TRUE(zvtest::WaitUntil([&] {
        return Logged(JobLine(
            good, "is next job set for " + JobEngine::print_datetime(Stored(good)->NextExecution)));
    }));
    EXPECT_EQ(broken, Due()[0]);
    EXPECT_EQ(now, Stored(broken)->LastExecution);
    EXPECT_EQ(0, Stored(broken)->NextExecution);
    EXPECT_TRUE(Logged(JobLine(broken, failed)));
    EXPECT_EQ(1u, Due().size());
}

TEST_F(QueueTest, UpdatingOneJobsTime) {
    auto later = storetest::MakeJob();
    later.Start = now_datetime() + 3600;
    const auto id = AddJob(later);
    StartQueue();
    EXPECT_FALSE(queue.UpdateAllExecutionTimes() == nullptr);

    // Unknown: nothing changes.
    const auto unknown = zv::uuid::Generate();
    EXPECT_EQ(0, queue.UpdateJobExecutionTime(unknown, 0));
    EXPECT_TRUE(Logged(JobLine(unknown, "cannot find job")));
    EXPECT_TRUE(Due().empty());

    // Flags 1: due now, and the earliest job fires at once.
    const Datetime_t now = now_datetime();
    const Datetime_t next =
        queue.UpdateJobExecutionTime(id, JobEngine::JobQueueManager::kExecuteNow);
    EXPECT_GE(next, now);
    EXPECT_LE(next, now_datetime());
    ASSERT_TRUE(WaitDue(1));
    EXPECT_EQ(id, Due()[0]);
}

// The scheduler's "ExecuteImmediately" may come while the job's own run is
// being handed out: the time it stores then wins over the queue's advance.
TEST_F(QueueTest, ATimeSetDuringTheJobsCallbackIsKeptAndRunsTheJobAgain) {
    auto hourly = storetest::MakeJob();
    hourly.Frequency = 3600;
    const auto id = AddJob(hourly);
    std::atomic<int> calls{0};
    std::atomic<Datetime_t> madeDue{0};
    queue.SetJobCallback([&](ScheduledJobInfo_ptr_t) {
        if (calls.fetch_add(1) == 0) {
            madeDue = queue.UpdateJobExecutionTime(id, JobEngine::JobQueueManager::kExecuteNow);
        }
    });
    // Due now, often the very second the callback makes it due again.
    const Datetime_t triggered = now_datetime();
    PutTimes(id, 0, triggered);
    ASSERT_TRUE(queue.ArmNextJobExecution());
    ASSERT_TRUE(zvtest::WaitUntil([&] { return calls.load() >= 2; }, 3000ms))
        << "the time set during the callback was overwritten";
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Stored(id)->LastExecution == madeDue.load(); }));
    EXPECT_GE(madeDue.load(), triggered);
    // The second run advanced the job from the time it was made due at.
    EXPECT_GT(Stored(id)->NextExecution, madeDue.load());
    EXPECT_EQ(2, calls.load());
}

TEST_F(QueueTest, AnExpiryBeforeTheJobsTimeDoesNotRunIt) {
    // Every two hours: an hour ahead is a time its schedule gives.
    auto job = storetest::MakeJob();
    job.Frequency = 7200;
    const auto id = AddJob(job);
    const Datetime_t later = now_datetime() + 3600;
    PutTimes(id, 0, later);
    StartQueue();
    ASSERT_TRUE(queue.ArmNextJobExecution());
    // As a wall-clock step back, or a stray expiry, would.
    queue.timerTriggered(now_datetime());
    EXPECT_TRUE(Due().empty());
    EXPECT_TRUE(Logged(JobLine(id, "attempted to trigger out of schedule")));
    EXPECT_EQ(0, Stored(id)->LastExecution);
    EXPECT_EQ(later, Stored(id)->NextExecution);
    EXPECT_GT(schedtest::TimerRemaining(), 3500s);
}

TEST_F(QueueTest, TimesTheStoreRefusesAreKeptAndWrittenLaterWithoutRunningJobsEarly) {
    // Started first: starting sets the queue's floor to the current second,
    // which must not pass the jobs' time (the second may turn while the
    // trigger below is made).
    StartQueue();
    const Datetime_t now = now_datetime();
    const auto first = AddJob();
    const auto second = AddJob();
    PutTimes(first, 0, now);
    PutTimes(second, 0, now);
    // Every write of the jobs' times fails from here on.
    storetest::RunSqlite(db,
                         "CREATE TRIGGER hold_times BEFORE UPDATE ON ScheduledJobs "
                         "BEGIN SELECT RAISE(ABORT, 'held'); END;");
    const auto started = std::chrono::steady_clock::now();
    queue.ArmNextJobExecution();
    ASSERT_TRUE(WaitDue(2));
    // The second, due with the first, waits at least the retry time; the
    // first, whose new time is only in memory, does not run again.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_EQ(first, Due()[0]);
    EXPECT_EQ(second, Due()[1]);
    EXPECT_EQ(0, Stored(first)->LastExecution);
    ASSERT_TRUE(zvtest::WaitUntil([] { return schedtest::TimerRemaining() > 50s; }));
    EXPECT_EQ(2u, Due().size());

    // Once the store takes them again, the next arming writes them.
    storetest::RunSqlite(db, "DROP TRIGGER hold_times;");
    queue.ArmNextJobExecution();
    EXPECT_EQ(now, Stored(first)->LastExecution);
    EXPECT_EQ(now + 60, Stored(first)->NextExecution);
    EXPECT_EQ(now, Stored(second)->LastExecution);
    EXPECT_EQ(now + 60, Stored(second)->NextExecution);
}

// The queue's wall clock moved by the test: a step of the clock through the
// scheduler's clock seam, and the wake-up a step of the real clock gives.
std::atomic<Datetime_t> g_queueClockOffset{0};
Datetime_t QueueClock() {
    return now_datetime() + g_queueClockOffset.load();
}

class QueueClockStepTest : public QueueTest {
protected:
    void SetUp() override {
        QueueTest::SetUp();
        g_queueClockOffset = 0;
        m_previous = JobEngine::SetNextExecutionClock(&QueueClock);
    }
    void TearDown() override {
        QueueTest::TearDown();
        JobEngine::SetNextExecutionClock(m_previous);
        g_queueClockOffset = 0;
    }
    static void Step(Datetime_t seconds) {
        g_queueClockOffset = g_queueClockOffset.load() + seconds;
        JobEngine::Scheduler::Timer::NotifyClockSetForTests();
    }

private:
    JobEngine::WallClockSource_t m_previous = nullptr;
};

// Set back 2 h, the job every 2 s runs on from now instead of waiting out
// the 2 h its stored times now lie ahead.
TEST_F(QueueClockStepTest, AStepBackDoesNotStallTheJob) {
    auto job = storetest::MakeJob();
    job.Frequency = 2;
    const auto id = AddJob(job);
    StartQueue();
    PutTimes(id, 0, JobEngine::scheduler_now());
    queue.UpdateAllExecutionTimes();
    ASSERT_TRUE(WaitDue(1));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Stored(id)->LastExecution != 0; }));

    Step(-7200);
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] { return Stored(id)->NextExecution <= JobEngine::scheduler_now() + 2; }, 3000ms));
    EXPECT_TRUE(HasLine(JobLine(id, "LastExecution [")));
    EXPECT_TRUE(HasLine("(the wall clock was set back): next execution computed from now"));
    const std::size_t before = Due().size();
    EXPECT_TRUE(WaitDue(before + 1, 5000ms)) << "the job stalled after the step";
}

// Set forward 7 s after a run of a job every 10 s: the next run comes when
// the clock reaches its time, 3 s later, and keeps the job's grid.
TEST_F(QueueClockStepTest, AStepForwardNeitherDelaysNorSkipsTheJob) {
    auto job = storetest::MakeJob();
    job.Frequency = 10;
    const auto id = AddJob(job);
    StartQueue();
    const Datetime_t first = JobEngine::scheduler_now();
    PutTimes(id, 0, first);
    queue.ArmNextJobExecution();
    ASSERT_TRUE(WaitDue(1));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Stored(id)->LastExecution == first; }));
    ASSERT_EQ(first + 10, Stored(id)->NextExecution);

    Step(7);
    EXPECT_TRUE(WaitDue(2, 6000ms)) << "the run came at its old distance, not at its time";
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Stored(id)->LastExecution == first + 10; }));
    EXPECT_EQ(first + 20, Stored(id)->NextExecution);
}

TEST_F(QueueTest, StartingAgainAfterStopUsesTheNewCallbackAndANewTimer) {
    std::atomic<int> old{0};
    queue.Start([&](ScheduledJobInfo_ptr_t) { ++old; });
    queue.Stop();
    EXPECT_LT(schedtest::TimerRemaining(), 0ns);
    StartQueue();
    const auto id = AddJob();
    queue.UpdateJobExecutionTime(id, JobEngine::JobQueueManager::kExecuteNow);
    ASSERT_TRUE(WaitDue(1));
    EXPECT_EQ(0, old);
}

}  // namespace
