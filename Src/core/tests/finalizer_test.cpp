// Shared owners with a release function that can be given back: the pod
// owner and the auto owner.
#include "core/errors/Finalizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

// Lets a test make the n-th following allocation of the calling thread fail.
thread_local int t_failAllocationIn = 0;

}  // namespace

// Not inlined: the compiler would otherwise see a new-expression paired
// with std::free.
__attribute__((noinline)) void* operator new(std::size_t size) {
    if (t_failAllocationIn > 0 && --t_failAllocationIn == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The nothrow forms are replaced too: their memory reaches the deletes
// above, so it must come from malloc as well (a sanitizer's own nothrow new
// would otherwise be paired with std::free).
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

std::atomic<int> g_released{0};
void CountingRelease(int* p) {
    ++g_released;
    delete p;
}
int CountingReleaseWithResult(int* p) {
    CountingRelease(p);
    return 1;
}
void ThrowingRelease(int* p) {
    delete p;
    throw std::runtime_error("release failed");
}

class FinalizerOwners : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        g_released = 0;
    }
};

TEST_F(FinalizerOwners, BaseReleasesItsHandleOnceAndNothingWithoutAFunction) {
    {
        ywCore::FinalizerBase_t<int*, int> base(new int(3), &CountingReleaseWithResult);
        EXPECT_EQ(*base.Get(), 3);
        EXPECT_TRUE(base.IsOwned());
    }
    EXPECT_EQ(g_released.load(), 1);

    static int notHeap = 0;
    { ywCore::FinalizerBase_t<int*, void> base(&notHeap, nullptr); }
    EXPECT_EQ(g_released.load(), 1);
}

TEST_F(FinalizerOwners, CopiesOnSeveralThreadsReleaseOnce) {
    {
        ywCore::AutoFinalizer_t<int*, void> owner(new int(9), &CountingRelease);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([copy = owner]() mutable {
                EXPECT_EQ(*copy.Get(), 9);
                auto inner = copy;
                (void)inner;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(g_released.load(), 0);
    }
    EXPECT_EQ(g_released.load(), 1);
}

TEST_F(FinalizerOwners, DetachGivesTheHandleBackToTheCaller) {
    int* handle = new int(5);
    int* detached = nullptr;
    {
        ywCore::AutoFinalizer_t<int*, void> owner(handle, &CountingRelease);
        const auto copy = owner;
        detached = owner.Detach();
        EXPECT_EQ(copy.Get(), nullptr);
        EXPECT_EQ(owner.Get(), nullptr);
    }
    EXPECT_EQ(detached, handle);
    EXPECT_EQ(g_released.load(), 0);
    delete detached;
}

TEST_F(FinalizerOwners, AThrowingReleaseIsLoggedAndGoesNoFurther) {
    using Owner = ywCore::AutoFinalizer_t<int*, void>;
    EXPECT_NO_THROW({ Owner owner(new int(1), &ThrowingRelease); });
    const auto lines = zvtest::LinesContaining("exception: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::error);
    EXPECT_NE(lines[0].text.find("release failed"), std::string::npos);
}

// The owner takes two allocations: its base with the counts, then the
// base's own bookkeeping. Either failing releases the handle exactly once
// and is reported by the owner's constructor.
TEST_F(FinalizerOwners, AFailedSetUpReleasesTheHandleOnceAndPropagates) {
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        g_released = 0;
        zvtest::ClearLog();
        int* handle = new int(2);
        t_failAllocationIn = failing;
        EXPECT_THROW((ywCore::AutoFinalizer_t<int*, void>(handle, &CountingRelease)),
                     std::bad_alloc);
        t_failAllocationIn = 0;
        EXPECT_EQ(g_released.load(), 1);
        const auto lines = zvtest::LinesContaining("exception: std::bad_alloc");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].site.find("AutoFinalizer_t"), std::string::npos) << lines[0].site;
    }
}

}  // namespace
