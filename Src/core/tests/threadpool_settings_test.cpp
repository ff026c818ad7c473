// Thread counts, construction, start and the refusals of submitwork.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/errors/exceptions.h"
#include "core/threading/ThreadpoolDynamic.h"
#include "log_capture.h"
#include "threadpool_test_support.h"

namespace {

using pool_test::WaitSignalled;
using ywCore::ThreadpoolDynamic;

const std::string kMinError =
    "ThreadpoolDynamic::SetMinThreads() - error: minimum number of threads must be more than "
    "zero.";
const std::string kMaxError =
    "ThreadpoolDynamic::SetMinThreads() - error: maximum number of threads must be greater than "
    "minimum number.";

template <class Make>
std::string ErrorOf(Make make) {
    try {
        make();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ThreadpoolSettings, ConstructorsRefuseInvalidThreadCounts) {
    zvtest::StartLogCapture();
    struct Case {
        int minimum;
        int maximum;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {0, 4, kMinError}, {-3, 4, kMinError}, {3, 2, kMaxError}, {2, 2, ""}, {1, 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.minimum) + ".." + std::to_string(c.maximum));
        EXPECT_EQ(ErrorOf([&] { ThreadpoolDynamic pool("P", c.minimum, c.maximum, 10, nullptr); }),
                  c.error);
    }
    // The size constructor checks its size as the minimum.
    EXPECT_EQ(ErrorOf([] { ThreadpoolDynamic pool("P", 0, 10, nullptr); }), kMinError);

    EXPECT_EQ(
        zvtest::LinesContaining("error: minimum number of threads must be more than zero.").size(),
        3u);
    const auto maxLines = zvtest::LinesContaining(
        "error: maximum number of threads must be greater than minimum number.");
    ASSERT_EQ(maxLines.size(), 1u);
    EXPECT_EQ(maxLines[0].level, ywCore::logger::error);
}

TEST(ThreadpoolSettings, SizeConstructorMakesAFixedPool) {
    zvtest::StartLogCapture();
    ThreadpoolDynamic pool("Fixed", 3, 7, nullptr);
    EXPECT_EQ(pool.GetMinThreads(), 3);
    EXPECT_EQ(pool.GetMaxThreads(), 3);
    EXPECT_EQ(pool.GetQueueBound(), 7u);
    EXPECT_EQ(
        zvtest::LinesContaining("thread pool size [3], min [3], max [3], queue size [7]").size(),
        1u);
}

TEST(ThreadpoolSettings, SettersRefuseInvalidCountsAndKeepTheOldOnes) {
    ThreadpoolDynamic pool("P", 2, 4, 10, nullptr);
    EXPECT_EQ(ErrorOf([&] { pool.SetMinThreads(0); }), kMinError);
    EXPECT_EQ(ErrorOf([&] { pool.SetMaxThreads(1); }), kMaxError);
    EXPECT_EQ(pool.GetMinThreads(), 2);
    EXPECT_EQ(pool.GetMaxThreads(), 4);

    pool.SetMaxThreads(2);  // equal to the minimum is accepted
    pool.SetMinThreads(1);
    pool.SetIdleTimeout(250);
    EXPECT_EQ(pool.GetMinThreads(), 1);
    EXPECT_EQ(pool.GetMaxThreads(), 2);
    EXPECT_EQ(pool.GetIdleTimeout(), 250u);
}

TEST(ThreadpoolSettings, SubmitworkNeedsARunningPoolAndAWork) {
    ThreadpoolDynamic pool("P", 1, 2, 10, nullptr);
    auto work = std::make_shared<ywCore::ThreadWorkFunc_t>("w", nullptr);
    EXPECT_THROW(pool.submitwork(work), ywCore::threadpool_shutdown_exception);
    // Refused before anything happened to the work.
    EXPECT_THROW(work->GetThreadpoolRef(), w32_exception);
    EXPECT_EQ(pool.GetQueueSize(), 0u);

    ASSERT_EQ(pool.start(), 1);
    const std::string nullError =
        "ThreadpoolDynamic::submitwork() - invalid parameter: work pointer is NULL.";
    EXPECT_EQ(ErrorOf([&] { pool.submitwork(ywCore::threadwork_ptr_t()); }), nullError);
    EXPECT_EQ(ErrorOf([&] { pool.submitwork(static_cast<ywCore::IThreadwork*>(nullptr)); }),
              nullError);

    // A raw work is owned by the pool and runs.
    auto* raw = new ywCore::ThreadWorkFunc_t("raw", nullptr);
    const ywCore::event_handle_t rawDone = raw->GetCompletionEvent();
    pool.submitwork(raw);
    EXPECT_TRUE(WaitSignalled(rawDone));

    ASSERT_TRUE(pool.shutdown(pool_test::kPatienceMs));
    EXPECT_THROW(pool.submitwork(work), ywCore::threadpool_shutdown_exception);
}

TEST(ThreadpoolSettings, SecondStartReturnsTheThreadCountAndLogsNothing) {
    zvtest::StartLogCapture();
    ThreadpoolDynamic pool("P", 2, 4, 10, nullptr);
    EXPECT_FALSE(pool.IsStarted());
    ASSERT_EQ(pool.start(), 2);
    EXPECT_TRUE(pool.IsStarted());
    EXPECT_EQ(pool.start(), 2);
    EXPECT_EQ(pool.GetThreadCount(), 2u);
    EXPECT_EQ(zvtest::LinesContaining("thread pool min [2], max [4], queue size [10]").size(),
              2u);  // the constructor's line and the first start's
}

TEST(ThreadpoolSettings, PoolReportsItsSchedulerAndCriticalErrorHandler) {
    ThreadpoolDynamic pool("P", 1, 1, 10, nullptr);
    EXPECT_EQ(pool.GetScheduler(), nullptr);
    EXPECT_EQ(pool.GetCriticalErrorHandlerPtr(),
              static_cast<ywCore::ICriticalErrorHandler*>(&pool));

    // A handler set on the pool is not consulted: the process-wide one is.
    bool processHandlerCalled = false;
    ywCore::GetProcessCriticalErrorHandler().SetCriticalErrorHandler(
        [&](unsigned long, const utf_string&) { processHandlerCalled = true; });
    pool.SetCriticalErrorHandler([](unsigned long, const utf_string&) {});
    pool.OnCriticalError(5, "test");
    EXPECT_TRUE(processHandlerCalled);
    ywCore::ResetProcessCriticalErrorHandlerForTests();
}

}  // namespace
