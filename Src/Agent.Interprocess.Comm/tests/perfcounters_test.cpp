// The counters object: lazy categories, atomic updates across processes,
// missing counters, and its fallbacks.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <functional>
#include <limits>
#include <sstream>

#include "Agent.Interprocess.Comm/IpcSharedMemoryCounter.h"
#include "Agent.Interprocess.Comm/Limits.h"
#include "Agent.Interprocess.Comm/PerformanceCounters.h"
#include "ipc_test_support.h"

namespace {

using zvIPC::PerformanceCounters;
using Names = std::vector<std::string>;

class PerfCountersTest : public ipctest::CounterTest {};

TEST_F(PerfCountersTest, TwoProcessesLoseNoIncrement) {
    const auto category = Category("Race Counting");
    PerformanceCounters counters({"Hits"});
    counters.SetValue(category, "Hits", 7);
    std::vector<std::unique_ptr<ipctest::Peer>> peers;
    for (int i = 0; i < 2; ++i) {
        auto args = PeerNames();
        args.insert(args.begin(), "count");
        args.insert(args.end(), {category, "Hits", "1000000"});
        peers.push_back(std::make_unique<ipctest::Peer>(args));
    }
    for (auto& peer : peers) ASSERT_EQ("done", peer->ReadLine(std::chrono::seconds(100)));
    EXPECT_EQ(2000007u, counters.GetValue(category, "Hits"));
}

TEST_F(PerfCountersTest, UpdatesWrapModulo2To64) {
    const auto category = Category("Wrap");
    PerformanceCounters counters(Names{"V"});
    const unsigned long max = std::numeric_limits<unsigned long>::max();
    counters.SetValue(category, "V", max - 1);
    counters.Increment(category, "V", 3);
    EXPECT_EQ(1u, counters.GetValue(category, "V"));
    counters.Decrement(category, "V", 2);
    EXPECT_EQ(max, counters.GetValue(category, "V"));
    counters.Reset(category);
    EXPECT_EQ(0u, counters.GetValue(category, "V"));
    EXPECT_EQ(Names{zvIPC::PerfMonName() + "." + category}, counters.GetCategories());
}

TEST_F(PerfCountersTest, MissingCounterWarnsOnceAndDoesNothing) {
    const auto category = Category("Older Program");
    PerformanceCounters older({"A"});
    older.SetValue(category, "A", 5);
    PerformanceCounters newer({"A", "B"});
    zvtest::ClearLog();
    for (int i = 0; i < 5; ++i) {
        EXPECT_NO_THROW(newer.SetValue(category, "B", 1));
        EXPECT_NO_THROW(newer.Increment(category, "B", 1));
        EXPECT_NO_THROW(newer.Decrement(category, "B", 1));
        EXPECT_EQ(0u, newer.GetValue(category, "B"));
    }
    const auto lines = zvtest::LinesContaining("not found in category");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("counter [B] not found in category [" + category + "]", lines[0].text);
    EXPECT_EQ(ywCore::logger::warning, lines[0].level);
    EXPECT_FALSE(newer.HasCounter(category, "B"));
    EXPECT_TRUE(newer.HasCounter(category, "A"));
    EXPECT_EQ(5u, newer.GetValue(category, "A"));
    EXPECT_EQ(Names{"A"}, newer.GetCounters(category));
}

TEST_F(PerfCountersTest, DefaultObjectNeverCreatesACategory) {
    const auto category = Category("Nobody");
    for (auto* counters : {new PerformanceCounters(), new PerformanceCounters(Names{})}) {
        std::unique_ptr<PerformanceCounters> owner(counters);
        EXPECT_EQ(0u, counters->GetValue(category, "X"));
        counters->Increment(category, "X", 1);
        EXPECT_TRUE(counters->GetCounters(category).empty());
        EXPECT_FALSE(counters->HasCounter(category, "X"));
        counters->Reset("");
        // The failed category is still listed.
        EXPECT_EQ(Names{zvIPC::PerfMonName() + "." + category}, counters->GetCategories());
    }
    EXPECT_FALSE(ipctest::ShmExists(Segment(category)));
    EXPECT_TRUE(zvtest::AnyLogContains("exception ["));
    // With default names the first operation creates it.
    PerformanceCounters named({"X"});
    EXPECT_EQ(0u, named.GetValue(category, "X"));
    EXPECT_TRUE(ipctest::ShmExists(Segment(category)));
    EXPECT_TRUE(zvtest::AnyLogContains("PerfomanceCounter for category [" + Segment(category) +
                                       "] opened/created."));
}

TEST_F(PerfCountersTest, FallsBackToNoopWhenTheImplementationCannotBeBuilt) {
    const auto category = Category("Fallback");
    PerformanceCounters::SetImplFactoryForTests(
        [](const Names&) -> std::unique_ptr<zvIPC::IPerformanceCounters> {
            throw std::bad_alloc();
        });
    PerformanceCounters counters({"X"});
    PerformanceCounters::SetImplFactoryForTests(nullptr);
    EXPECT_TRUE(zvtest::AnyLogContains("failed to initialize Performance Counters, exception ["));
    counters.SetValue(category, "X", 3);
    EXPECT_EQ(0u, counters.GetValue(category, "X"));
    EXPECT_TRUE(counters.GetCategories().empty());
    EXPECT_FALSE(counters.HasCounter(category, "X"));
    EXPECT_FALSE(ipctest::ShmExists(Segment(category)));
}

TEST_F(PerfCountersTest, NoopAnswersNothing) {
    zvIPC::PerformanceCountersNoop noop;
    noop.SetValue("c", "x", 1);
    noop.Increment("c", "x", 1);
    noop.Reset("");
    noop.SetCleanupOnExit(true);
    EXPECT_EQ(0u, noop.GetValue("c", "x"));
    EXPECT_TRUE(noop.GetCounters("c").empty());
    EXPECT_TRUE(noop.GetCategories().empty());
    EXPECT_FALSE(noop.HasCounter("c", "x"));
}

TEST_F(PerfCountersTest, CleanupOnExitRemovesTheCachedSegments) {
    const auto a = Category("Clean A");
    const auto b = Category("Clean B");
    {
        PerformanceCounters counters({"X"});
        counters.Increment(a, "X", 1);
        counters.Increment(b, "X", 1);
        counters.SetCleanupOnExit(true);
    }
    EXPECT_FALSE(ipctest::ShmExists(Segment(a)));
    EXPECT_FALSE(ipctest::ShmExists(Segment(b)));
    EXPECT_TRUE(
        zvtest::AnyLogContains("performing PC's cleanup [" + Segment(a) + "," + Segment(b) + "]"));
    EXPECT_TRUE(ipctest::ShmExists(zvIPC::PerfMonCatalogMutexName()));
}

// Operations on a category whose catalog mutex is held for good: the
// first fails after at most the bounded wait, later ones do nothing at once,
// and after the cleanup command a new object opens the category.
void ExpectOneFailureThenRecovery(
    const std::string& category, unsigned long code, const std::string& text,
    std::chrono::milliseconds atLeast, const std::function<void()>& rebuild = [] {
        zvIPC::PerformanceCountersHelper::DeleteCounters();
    }) {
    PerformanceCounters counters({"X"});
    auto start = std::chrono::steady_clock::now();
    counters.Increment(category, "X", 1);
    const auto first = std::chrono::steady_clock::now() - start;
    EXPECT_GE(first, atLeast);
    EXPECT_LT(first, std::chrono::seconds(20));
    const auto lines = zvtest::LinesContaining(text);
    ASSERT_EQ(2u, lines.size());  // the guard's line and the error line
    std::ostringstream guardLine;
    guardLine << "w32_exception caught: Error [0x" << std::hex << code << "], [" << text << "]";
    EXPECT_EQ(0u, lines[0].text.find(guardLine.str())) << lines[0].text;
    EXPECT_EQ(0u, lines[1].text.find("exception [" + guardLine.str())) << lines[1].text;
    EXPECT_EQ(ywCore::logger::error, lines[1].level);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) counters.Increment(category, "X", 1);
    EXPECT_EQ(0u, counters.GetValue(category, "X"));
    EXPECT_FALSE(counters.HasCounter(category, "X"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, atLeast + std::chrono::milliseconds(200));
    EXPECT_EQ(2u, zvtest::LinesContaining(text).size());
    EXPECT_EQ(1u, zvtest::LinesContaining("exception [").size());

    rebuild();
    PerformanceCounters fresh({"X"});
    fresh.Increment(category, "X", 2);
    EXPECT_EQ(2u, fresh.GetValue(category, "X"));
}

TEST_F(PerfCountersTest, CatalogMutexHeldByAHungProcessCostsOneBoundedWait) {
    zvIPC::kCatalogMutexLockTimeoutMs = 300;
    const auto category = Category("Locked Out");
    ipctest::Peer holder({"lock-catalog", zvIPC::PerfMonCatalogMutexName(), "hold"});
    ASSERT_EQ("locked", holder.ReadLine());
    ExpectOneFailureThenRecovery(
        category, 110, "catalog mutex [" + zvIPC::PerfMonCatalogMutexName() + "] lock timed out",
        std::chrono::milliseconds(300));
}

TEST_F(PerfCountersTest, CatalogMutexLeftByADeadProcessFailsAtOnce) {
    const auto category = Category("Owner Died");
    {
        ipctest::Peer locker({"lock-catalog", zvIPC::PerfMonCatalogMutexName()});
        ASSERT_EQ("locked", locker.ReadLine());
        ASSERT_EQ(0, locker.Wait(std::chrono::seconds(30)));
    }
    ExpectOneFailureThenRecovery(category, 131,
                                 "catalog mutex [" + zvIPC::PerfMonCatalogMutexName() +
                                     "] is not recoverable, its owner died",
                                 std::chrono::milliseconds(0));
}

// A process that died inside the segment's own lock leaves that lock not
// recoverable: one error, then every operation returns at once, until the
// segment is removed and made anew.
TEST_F(PerfCountersTest, SegmentLockLeftByADeadProcessFailsOnceThenReturnsAtOnce) {
    const auto category = Category("Segment Owner Died");
    {
        ipctest::Peer dier({"die-in-segment", zvIPC::PerfMonName(),
                            zvIPC::PerfMonCatalogMutexName(), category, "X"});
        ASSERT_EQ("created", dier.ReadLine());
        ASSERT_EQ(0, dier.Wait(std::chrono::seconds(30)));
    }
    ExpectOneFailureThenRecovery(
        category, 131,
        "counter segment [" + Segment(category) + "] is not recoverable, its owner died",
        std::chrono::milliseconds(0),
        [&] { zvIPC::IpcSharedMemoryDeleter::Delete(Segment(category)); });
}

// What a creator of the catalog mutex leaves when it fails or dies before
// finishing it: the object unsized, sized but never initialised, or marked
// failed. A process that counts waits a bounded time for it, then makes it
// anew and counts, instead of waiting minutes on each operation.
TEST_F(PerfCountersTest, HalfMadeCatalogMutexIsMadeAnewAfterABoundedWait) {
    const auto category = Category("Half Made Catalog");
    for (const off_t size : {off_t{0}, off_t{4096}, off_t{1}}) {
        zvIPC::IpcSharedMemoryDeleter::Delete(zvIPC::PerfMonCatalogMutexName());
        zvIPC::IpcSharedMemoryDeleter::Delete(Segment(category));
        const std::string posix = "/" + zvIPC::PerfMonCatalogMutexName();
        const int fd = ::shm_open(posix.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::ftruncate(fd, size));  // all zero bytes
        ::close(fd);
        auto args = PeerNames();
        args.insert(args.begin(), "count");
        args.insert(args.end(), {category, "X", "3"});
        ipctest::Peer peer(args);
        ASSERT_EQ("done", peer.ReadLine(std::chrono::seconds(60))) << "size " << size;
        EXPECT_EQ(0, peer.Wait(std::chrono::seconds(30)));
        EXPECT_EQ(3u, PerformanceCounters().GetValue(category, "X")) << "size " << size;
    }
}

// With /dev/shm full, not even the catalog mutex can be made: every
// operation fails and returns, none waits on what a failed try left. Run in
// a private mount namespace with a tiny /dev/shm, so root only.
TEST_F(PerfCountersTest, FullSharedMemoryFailsEveryOperationWithoutHanging) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /dev/shm";
    constexpr int kNotPermitted = 77;
    const auto fillSharedMemory = [] {
        if (::unshare(CLONE_NEWNS) != 0) return kNotPermitted;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNotPermitted;
        if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=4k") != 0) return kNotPermitted;
        const int fd = ::open("/dev/shm/filler", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return kNotPermitted;
        char block[512] = {};
        while (::write(fd, block, sizeof(block)) > 0) {
        }
        ::close(fd);
        return 0;
    };
    const auto category = Category("Full Shared Memory");
    auto args = PeerNames();
    args.insert(args.begin(), "count");
    args.insert(args.end(), {category, "X", "3"});
    ipctest::Peer peer(args, fillSharedMemory);
    const std::string said = peer.ReadLine(std::chrono::seconds(60));
    if (said.empty() && peer.Wait(std::chrono::seconds(1)) == kNotPermitted) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ("done", said) << "counting hung on a full /dev/shm";
    EXPECT_EQ(0, peer.Wait(std::chrono::seconds(30)));
}

TEST_F(PerfCountersTest, ManyThreadsShareOneObject) {
    const auto category = Category("Threads");
    PerformanceCounters counters({"X", "Y"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                counters.Increment(category, "X", 1);
                counters.Decrement(category, "Y", 1);
                if (i % 500 == 0) counters.GetCategories();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(8000u, counters.GetValue(category, "X"));
    EXPECT_EQ(0u - 8000ul, counters.GetValue(category, "Y"));
}

}  // namespace
