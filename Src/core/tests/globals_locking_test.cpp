// The shared handle holder, and the globals' lock working together with the
// logger's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>

#include "core/errors/Finalizer.h"
#include "core/settings/globals.h"
#include "globals_test_support.h"
#include "log_capture.h"

namespace {

using globals_test::GlobalsTest;

std::atomic<int> g_heldReleased{0};
void CountingHeldRelease(int* p) {
    ++g_heldReleased;
    delete p;
}
void ThrowingHeldRelease(int* p) {
    delete p;
    throw std::runtime_error("release failed");
}

TEST_F(GlobalsTest, FinalizerReleasesOnceWhenTheLastCopyGoes) {
    g_heldReleased = 0;
    {
        ywCore::Finalizer_t<int, void> first(new int(7), &CountingHeldRelease);
        {
            const auto second = first;
            EXPECT_EQ(*second.get(), 7);
        }
        EXPECT_EQ(g_heldReleased.load(), 0);
    }
    EXPECT_EQ(g_heldReleased.load(), 1);

    // A null handle is never handed to the release function.
    { ywCore::Finalizer_t<int, void> empty(nullptr, &CountingHeldRelease); }
    EXPECT_EQ(g_heldReleased.load(), 1);
}

TEST_F(GlobalsTest, FinalizerReportsAThrowingReleaseAndSwallowsIt) {
    zvtest::ClearLog();
    using Holder = ywCore::Finalizer_t<int, void>;
    EXPECT_NO_THROW({ Holder holder(new int(1), &ThrowingHeldRelease); });
    int reports = 0;
    for (const auto& line : zvtest::TakeLog()) {
        if (line.text.rfind("exception: ", 0) == 0) {
            ++reports;
            EXPECT_EQ(line.level, ywCore::logger::error);
            EXPECT_NE(line.text.find("release failed"), std::string::npos);
        }
    }
    EXPECT_EQ(reports, 1);
}

// A gathering holds the globals' lock while it logs; a settings banner holds
// the logger's lock while it reads properties. Run both at once: neither may
// wait for the other.
TEST_F(GlobalsTest, GatheringAndBannersOnTwoThreadsDoNotDeadlock) {
    host.hostNameError = EINVAL;  // every Initialize gathers (and logs) again
    ASSERT_FALSE(Globals()->IsInitialized());
    auto* log = ywCore::logger::instance();

    std::atomic<bool> stop{false};
    auto gatherer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200 && !stop; ++i) ywCore::globals::Initialize();
    });
    auto banners = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200 && !stop; ++i) log->set_log_levels(i % 2 ? 0x1F : 0x1D);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const bool finished = gatherer.wait_until(deadline) == std::future_status::ready &&
                          banners.wait_until(deadline) == std::future_status::ready;
    if (!finished) {
        ADD_FAILURE() << "deadlock between the globals' and the logger's locks";
        std::_Exit(1);
    }
    zvtest::ClearLog();
}

}  // namespace
