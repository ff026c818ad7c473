#include "core/threading/threadwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/exceptions.h"
#include "core/threading/IThreadpool.h"
#include "log_capture.h"
#include "threadpool_test_support.h"

namespace {

using pool_test::IsSignalled;
using ywCore::event_handle_t;
using ywCore::IThreadpool;
using ywCore::IThreadwork;
using ywCore::threadwork;
using ywCore::threadwork_ptr_t;
using ywCore::ThreadWorkFunc_t;

// A stand-in pool: runs each submitted work on a thread of its own the way a
// pool drives works (attach, execute, complete unless the work ends the
// thread).
class FakePool : public IThreadpool {
public:
    ~FakePool() override { Join(); }

    void submitwork(IThreadwork* work) override { submitwork(threadwork_ptr_t(work)); }
    void submitwork(const threadwork_ptr_t& work) override {
        if (!started_) throw ywCore::threadpool_shutdown_exception();
        AttachWork(work.get());
        threads_.emplace_back([this, work] {
            try {
                work->execute();
            } catch (const ywCore::thread_shutdown_exception&) {
                return;
            } catch (...) {
            }
            CompleteWork(work.get());
        });
    }
    std::size_t GetQueueSize() override { return 0; }
    bool IsStarted() override { return started_; }
    event_handle_t GetShutdownEvent() override { return shutdown_.GetHandle(); }
    int start() override {
        started_ = true;
        shutdown_.reset();
        return 1;
    }
    bool shutdown(DWORD) override {
        started_ = false;
        shutdown_.set();
        Join();
        return true;
    }
    void Join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    std::atomic<bool> started_{false};
    ywCore::manualresetevent shutdown_;
    std::vector<std::thread> threads_;
};

class Work : public threadwork {
public:
    enum class Ending { returns, throws, endsThread };
    explicit Work(Ending ending) : threadwork("Work"), ending_(ending) {}
    void execute() override {
        ++runs;
        if (ending_ == Ending::throws) throw std::runtime_error("work failed");
        if (ending_ == Ending::endsThread) throw ywCore::thread_shutdown_exception();
    }
    std::atomic<int> runs{0};

private:
    Ending ending_;
};

std::string Address(const void* p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

class ThreadworkTest : public ::testing::Test {
protected:
    void SetUp() override { zvtest::StartLogCapture(ywCore::logger::verbose); }
};

TEST_F(ThreadworkTest, CompletionEventIsCreatedOnceAndSignalledByCompletion) {
    Work work(Work::Ending::returns);
    EXPECT_EQ(work.GetName(), "Work");
    EXPECT_FALSE(work.ResetCompletionEvent());  // none yet
    const event_handle_t first = work.GetCompletionEvent();
    EXPECT_FALSE(IsSignalled(first));
    work.SetCompleted();
    const event_handle_t second = work.GetCompletionEvent();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_TRUE(IsSignalled(second));
    EXPECT_TRUE(work.ResetCompletionEvent());
    EXPECT_FALSE(IsSignalled(first));
}

TEST_F(ThreadworkTest, CompletionBeforeAnybodyAskedIsNotLost) {
    Work work(Work::Ending::returns);
    work.SetCompleted();
    EXPECT_TRUE(IsSignalled(work.GetCompletionEvent()));
}

TEST_F(ThreadworkTest, ConcurrentFirstRequestsShareOneEvent) {
    Work work(Work::Ending::returns);
    std::vector<event_handle_t> handles(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        threads.emplace_back([&, i] { handles[i] = work.GetCompletionEvent(); });
    }
    for (auto& t : threads) t.join();
    for (const auto& h : handles) EXPECT_EQ(h.get(), handles[0].get());
}

TEST_F(ThreadworkTest, ReattachingToTheSamePoolResetsAndAnotherPoolIsRefused) {
    FakePool a;
    FakePool b;
    Work work(Work::Ending::returns);
    work.SetThreadpoolPtr(&a);
    work.SetCompleted();
    work.SetThreadpoolPtr(&a);
    EXPECT_FALSE(IsSignalled(work.GetCompletionEvent()));

    work.SetCompleted();
    zvtest::ClearLog();
    const std::string text =
        "void ywCore::threadwork::SetThreadpoolPtrImpl(ywCore::IThreadpool*, bool) - ERROR: "
        "attempt to reset threadpool pointer! Current pointer [" +
        Address(static_cast<IThreadpool*>(&a)) + "], new pointer [" +
        Address(static_cast<IThreadpool*>(&b)) + "]";
    try {
        work.SetThreadpoolPtr(&b);
        FAIL() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 34u);
        EXPECT_EQ(std::string(e.what()), text);
    }
    const auto lines = zvtest::LinesContaining("ERROR: attempt to reset threadpool pointer!");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::error);
    EXPECT_EQ(lines[0].text, text);
    // Nothing changed.
    EXPECT_EQ(&work.GetThreadpoolRef(), static_cast<IThreadpool*>(&a));
    EXPECT_TRUE(IsSignalled(work.GetCompletionEvent()));
}

TEST_F(ThreadworkTest, DetachedWorkHasNoPoolAndMayJoinAnother) {
    FakePool a;
    FakePool b;
    Work work(Work::Ending::returns);
    const std::string text =
        "virtual ywCore::IThreadpool& ywCore::threadwork::GetThreadpoolRef() - ERROR: attempt to "
        "access NULL threadpool pointer!";
    work.SetThreadpoolPtr(&a);
    work.SetThreadpoolPtr(nullptr);
    zvtest::ClearLog();
    try {
        work.GetThreadpoolRef();
        FAIL() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 34u);
        EXPECT_EQ(std::string(e.what()), text);
    }
    const auto lines = zvtest::LinesContaining(" - ERROR: attempt to access NULL threadpool");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, text);  // the signature shows twice in the line
    EXPECT_EQ(lines[0].level, ywCore::logger::error);

    work.SetThreadpoolPtr(&b);
    EXPECT_EQ(&work.GetThreadpoolRef(), static_cast<IThreadpool*>(&b));
}

TEST_F(ThreadworkTest, FunctionWorkWithoutCallableNeedsNoPool) {
    ThreadWorkFunc_t empty("empty", nullptr);
    EXPECT_NO_THROW(empty.execute());

    int calls = 0;
    ThreadWorkFunc_t unattached("unattached", [&](event_handle_t) { ++calls; });
    try {
        unattached.execute();
        FAIL() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 34u);
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(ThreadworkTest, FunctionWorkGetsTheShutdownEventOfItsOwnPool) {
    FakePool other;
    FakePool pool;
    pool.start();
    other.start();
    event_handle_t received;
    auto work = std::make_shared<ThreadWorkFunc_t>(
        "func", [&](event_handle_t shutdown) { received = shutdown; });
    const event_handle_t done = work->GetCompletionEvent();
    pool.submitwork(work);
    ASSERT_EQ(ywCore::WaitForSingleEvent(done, 10000), 0u);
    pool.Join();
    ASSERT_TRUE(received);
    EXPECT_EQ(received.get(), pool.GetShutdownEvent().get());
    EXPECT_NE(received.get(), other.GetShutdownEvent().get());
    EXPECT_FALSE(IsSignalled(received));
    pool.shutdown(1000);
    EXPECT_TRUE(IsSignalled(received));
}

struct CompletionCase {
    Work::Ending ending;
    DWORD expectedWait;  // 0: completion, 1: the pool's shutdown
};

void PrintTo(const CompletionCase& c, std::ostream* os) {
    *os << "ending " << static_cast<int>(c.ending) << ", wait result " << c.expectedWait;
}

class CompletionThroughPool : public ThreadworkTest,
                              public ::testing::WithParamInterface<CompletionCase> {};

// A waiter that took the completion event before submission learns that the
// work ran, also when execute threw; a work that ends its thread is not
// completed, and the waiter only sees the pool's shutdown.
TEST_P(CompletionThroughPool, WaiterSeesCompletionAfterExecute) {
    FakePool pool;
    pool.start();
    auto work = std::make_shared<Work>(GetParam().ending);
    work->SetCompleted();  // left over from an earlier run
    event_handle_t handles[] = {work->GetCompletionEvent(), pool.GetShutdownEvent()};

    pool.submitwork(work);  // attaching resets the event
    DWORD waited = 1234;
    std::thread waiter([&] { waited = ywCore::WaitForMultipleEvents(2, handles, false, 10000); });
    pool.Join();
    if (GetParam().expectedWait == 1) pool.shutdown(1000);
    waiter.join();
    EXPECT_EQ(waited, GetParam().expectedWait);
    EXPECT_EQ(work->runs.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Endings, CompletionThroughPool,
                         ::testing::Values(CompletionCase{Work::Ending::returns, 0},
                                           CompletionCase{Work::Ending::throws, 0},
                                           CompletionCase{Work::Ending::endsThread, 1}),
                         [](const ::testing::TestParamInfo<CompletionCase>& info) {
                             switch (info.param.ending) {
                                 case Work::Ending::returns:
                                     return std::string("Returns");
                                 case Work::Ending::throws:
                                     return std::string("Throws");
                                 case Work::Ending::endsThread:
                                     break;
                             }
                             return std::string("EndsThread");
                         });

TEST_F(ThreadworkTest, WaiterHandleOutlivesTheWork) {
    auto work = std::make_unique<Work>(Work::Ending::returns);
    event_handle_t handle = work->GetCompletionEvent();
    work.reset();
    EXPECT_EQ(ywCore::WaitForSingleEvent(std::move(handle), 10000), WAIT_FAILED);
}

TEST_F(ThreadworkTest, SubmittingToAStoppedPoolThrows) {
    FakePool pool;
    auto work = std::make_shared<Work>(Work::Ending::returns);
    EXPECT_THROW(pool.submitwork(work), ywCore::threadpool_shutdown_exception);
    EXPECT_EQ(pool.GetScheduler(), nullptr);
    EXPECT_EQ(pool.GetCriticalErrorHandlerPtr(), nullptr);
}

TEST_F(ThreadworkTest, ExceptionTypesNameThemselves) {
    EXPECT_STREQ(ywCore::thread_shutdown_exception().what(), "thread_shutdown_exception");
    EXPECT_STREQ(ywCore::threadpool_shutdown_exception().what(), "threadpool_shutdown_exception");
}

}  // namespace
