// The command operations of the scheduler: order, names, replace, move,
// remove, generated names and the wait the scheduler thread computes.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/errors/exceptions.h"
#include "core/threading/CommandScheduler.h"
#include "log_capture.h"
#include "threadpool_test_support.h"
#include "wait_until.h"

namespace {

using pool_test::WaitSignalled;
using ywCore::CommandSchedulerDyn;
using ywCore::threadwork_ptr_t;
using ywCore::ThreadWorkFunc_t;

constexpr std::size_t kQueueSize = 2147483647;

// Opens the scheduler thread's hooks to the tests.
class TestScheduler : public CommandSchedulerDyn {
public:
    using CommandSchedulerDyn::CommandSchedulerDyn;
    using CommandSchedulerDyn::GetFirstMoment;
    using CommandSchedulerDyn::GetThreadName;
    using CommandSchedulerDyn::GetWaitTimeout;
};

// Works that append their label to a shared list when they run.
class Recorder {
public:
    threadwork_ptr_t Work(const std::string& label) {
        return std::make_shared<ThreadWorkFunc_t>(label, [this, label](ywCore::event_handle_t) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_order.push_back(label);
        });
    }
    std::vector<std::string> Order() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_order;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_order;
};

TEST(SchedulerCommands, EqualMomentsRunInInsertionOrder) {
    struct Case {
        bool rescheduleFirst;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {false, {"1", "2", "3"}},
        // Moved to the same moment, it goes after the others.
        {true, {"2", "3", "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rescheduleFirst ? "rescheduled" : "as added");
        zvtest::StartLogCapture();
        Recorder recorder;
        TestScheduler scheduler("Order", 1, 1, kQueueSize);
        std::vector<threadwork_ptr_t> works;
        std::vector<std::string> names;
        for (const char* label : {"1", "2", "3"}) {
            works.push_back(recorder.Work(label));
            names.push_back(scheduler.AddAt(works.back(), 0.0));
        }
        if (c.rescheduleFirst) {
            EXPECT_TRUE(scheduler.RescheduleAt(names[0], 0.0));
        }
        ASSERT_EQ(scheduler.Start(), 1);
        for (const auto& work : works) ASSERT_TRUE(WaitSignalled(work->GetCompletionEvent()));
        EXPECT_EQ(recorder.Order(), c.expected);
        EXPECT_EQ(scheduler.GetCount(), 0u);

        // Written after the submissions, maybe after the works ran.
        ASSERT_TRUE(zvtest::WaitUntil(
            [] { return !zvtest::LinesContaining("executed [3] command(s), counter [").empty(); },
            pool_test::kPatience));
        const auto executed = zvtest::LinesContaining("executed [");
        ASSERT_EQ(executed.size(), 1u);
        EXPECT_NE(executed[0].text.find("], timed queue [0], id queue [0], time now ["),
                  std::string::npos);
        EXPECT_EQ(executed[0].level, ywCore::logger::verbose);
        EXPECT_TRUE(scheduler.Shutdown(pool_test::kPatienceMs));
    }
}

TEST(SchedulerCommands, NamesCompareByteForByte) {
    TestScheduler scheduler("Names", 1, 1, kQueueSize);
    Recorder recorder;
    for (const char* name : {"b", "B", "a"}) {
        EXPECT_FALSE(scheduler.ReplaceAt(name, recorder.Work(name), 10.0)) << name;
    }
    EXPECT_EQ(scheduler.GetCount(), 3u);
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(scheduler.GetNames(names), 3u);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(SchedulerCommands, ReplaceRescheduleAndRemoveByName) {
    TestScheduler scheduler("Edit", 1, 1, kQueueSize);
    Recorder recorder;
    const threadwork_ptr_t first = recorder.Work("first");
    const threadwork_ptr_t second = recorder.Work("second");

    // Before Start the clock reads 0: delays become moments.
    EXPECT_FALSE(scheduler.ReplaceAfter("job", first, 5.0));
    EXPECT_EQ(scheduler.GetCount(), 1u);
    EXPECT_TRUE(scheduler.ReplaceAfter("job", second, 7.0));
    EXPECT_EQ(scheduler.GetCount(), 1u);
    EXPECT_TRUE(scheduler.RescheduleAfter("job", 9.0));

    const ywCore::CommandShell_ptr_t removed = scheduler.Remove("job");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->name, "job");
    EXPECT_DOUBLE_EQ(removed->moment, 9.0);
    EXPECT_EQ(removed->work, second);
    EXPECT_FALSE(scheduler.Remove("job"));
    EXPECT_EQ(scheduler.GetCount(), 0u);

    EXPECT_FALSE(scheduler.RescheduleAt("job", 3.0));
    EXPECT_FALSE(scheduler.RescheduleAfter("job", 3.0));
    EXPECT_EQ(scheduler.GetCount(), 0u);
}

TEST(SchedulerCommands, GeneratedNamesAreDistinctLowerCaseUuids) {
    TestScheduler scheduler("Ids", 1, 1, kQueueSize);
    Recorder recorder;
    const threadwork_ptr_t work = recorder.Work("w");
    const std::string one = scheduler.AddAfter(work, 5.0);
    const std::string two = scheduler.AddAfter(work, 5.0);
    EXPECT_NE(one, two);
    EXPECT_EQ(scheduler.GetCount(), 2u);
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(one, uuid)) << one;
    EXPECT_TRUE(std::regex_match(two, uuid)) << two;
}

TEST(SchedulerCommands, WaitTimeoutFollowsTheEarliestCommand) {
    struct Case {
        const char* what;
        std::vector<double> moments;
        DWORD expected;
    };
    const Case cases[] = {
        {"nothing pending: the interval", {}, 30000},
        {"2.5 s ahead", {2.5, 9.0}, 2500},
        {"less than a millisecond ahead", {0.0004}, 0},
        {"due now", {0.0}, 0},
        // A negative moment is a moment like any other: overdue.
        {"negative moment", {-1.0}, 0},
        {"negative moment before a later one", {100.0, -0.5}, 0},
    };
    Recorder recorder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestScheduler scheduler("Wait", 1, 1, kQueueSize);
        for (double moment : c.moments) scheduler.AddAt(recorder.Work("w"), moment);
        EXPECT_EQ(scheduler.GetWaitTimeout(0), c.expected);
    }

    TestScheduler scheduler("Wait", 1, 1, kQueueSize);
    EXPECT_EQ(scheduler.GetInterval(), 30000u);
    scheduler.SetInterval(1234);
    EXPECT_EQ(scheduler.GetWaitTimeout(0), 1234u);
    // A moment that far ahead still gives a finite wait.
    scheduler.AddAt(recorder.Work("far"), 4294967.2955);
    EXPECT_NE(scheduler.GetWaitTimeout(0), INFINITE);
}

TEST(SchedulerCommands, FirstMomentIsMinusOneWhenNothingIsPending) {
    TestScheduler scheduler("First", 1, 1, kQueueSize);
    Recorder recorder;
    EXPECT_EQ(scheduler.GetFirstMoment(), -1.0);
    scheduler.ReplaceAt("late", recorder.Work("late"), 7.5);
    scheduler.ReplaceAt("early", recorder.Work("early"), -0.25);
    EXPECT_EQ(scheduler.GetFirstMoment(), -0.25);
    scheduler.Remove("early");
    EXPECT_EQ(scheduler.GetFirstMoment(), 7.5);
    scheduler.Remove("late");
    EXPECT_EQ(scheduler.GetFirstMoment(), -1.0);
}

// A NaN moment would compare neither before nor after any other moment: once
// it is the earliest entry, the thread would find it never due and never
// wait, and every command behind it would be stuck. Every operation refuses
// it and leaves the queues as they were.
TEST(SchedulerCommands, NanMomentIsRefusedAndTheSchedulerRunsOn) {
    using Op = std::function<void(TestScheduler&, const threadwork_ptr_t&)>;
    struct Case {
        const char* what;
        Op op;
        // Empty for the operations that make up a name.
        std::string name;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"AddAt", [&](TestScheduler& s, const threadwork_ptr_t& w) { s.AddAt(w, nan); }, ""},
        {"AddAfter", [&](TestScheduler& s, const threadwork_ptr_t& w) { s.AddAfter(w, nan); }, ""},
        {"ReplaceAt",
         [&](TestScheduler& s, const threadwork_ptr_t& w) { s.ReplaceAt("job", w, nan); }, "job"},
        {"ReplaceAfter",
         [&](TestScheduler& s, const threadwork_ptr_t& w) { s.ReplaceAfter("job", w, nan); },
         "job"},
        {"ReplaceAt, not pending",
         [&](TestScheduler& s, const threadwork_ptr_t& w) { s.ReplaceAt("other", w, nan); },
         "other"},
        {"RescheduleAt",
         [&](TestScheduler& s, const threadwork_ptr_t&) { s.RescheduleAt("job", nan); }, "job"},
        {"RescheduleAfter",
         [&](TestScheduler& s, const threadwork_ptr_t&) { s.RescheduleAfter("job", nan); }, "job"},
        // The text does not depend on the sign bit of the NaN.
        {"RescheduleAt, negative NaN",
         [&](TestScheduler& s, const threadwork_ptr_t&) { s.RescheduleAt("job", -nan); }, "job"},
    };
    const std::regex generated(
        "invalid moment \\[nan\\] for command \\[[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
        "[0-9a-f]{12}\\]");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder recorder;
        TestScheduler scheduler("Nan", 1, 1, kQueueSize);
        const threadwork_ptr_t job = recorder.Work("job");
        scheduler.ReplaceAt("job", job, 1000.0);
        ASSERT_EQ(scheduler.Start(), 1);

        try {
            c.op(scheduler, recorder.Work("nan"));
            ADD_FAILURE() << "a NaN moment was accepted";
        } catch (const ywException& e) {
            EXPECT_EQ(e.GetErrorCode(), 22u);
            if (c.name.empty()) {
                EXPECT_TRUE(std::regex_match(std::string(e.what()), generated)) << e.what();
            } else {
                EXPECT_STREQ(e.what(),
                             ("invalid moment [nan] for command [" + c.name + "]").c_str());
            }
        }

        const threadwork_ptr_t later = recorder.Work("later");
        scheduler.AddAfter(later, 0.0);
        EXPECT_TRUE(WaitSignalled(later->GetCompletionEvent()));
        EXPECT_TRUE(scheduler.Shutdown(pool_test::kPatienceMs));

        EXPECT_EQ(recorder.Order(), std::vector<std::string>{"later"});
        EXPECT_EQ(scheduler.GetCount(), 1u);
        const ywCore::CommandShell_ptr_t kept = scheduler.Remove("job");
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->moment, 1000.0);
        EXPECT_EQ(kept->work, job);
    }
}

TEST(SchedulerCommands, ThreadIsNamedAfterThePool) {
    zvtest::StartLogCapture();
    TestScheduler scheduler("TE", 1, 2, kQueueSize);
    EXPECT_EQ(scheduler.GetThreadName(), "TE|CS");
    ASSERT_EQ(scheduler.Start(), 1);
    EXPECT_TRUE(scheduler.Shutdown(pool_test::kPatienceMs));
    EXPECT_EQ(zvtest::LinesContaining("Thread starting [TE|CS]").size(), 1u);
    EXPECT_EQ(zvtest::LinesContaining("Thread finishing [TE|CS]").size(), 1u);
}

}  // namespace
