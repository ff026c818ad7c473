#include "core/threading/RecursiveMutex.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace {

using ywCore::RecursiveMutex;

// Whether another thread gets the mutex right now.
bool OtherThreadGetsIt(RecursiveMutex& mutex) {
    return std::async(std::launch::async,
                      [&mutex] {
                          if (!mutex.try_lock()) return false;
                          mutex.unlock();
                          return true;
                      })
        .get();
}

TEST(RecursiveMutexTest, OwnerLocksAgainAndOthersWaitUntilTheLastUnlock) {
    RecursiveMutex mutex;
    std::unique_lock<RecursiveMutex> outer(mutex);
    {
        // A second lock by the owner must not block.
        std::lock_guard<RecursiveMutex> inner(mutex);
        EXPECT_TRUE(mutex.try_lock());
        mutex.unlock();
        EXPECT_FALSE(OtherThreadGetsIt(mutex));
    }
    // One level still held.
    EXPECT_FALSE(OtherThreadGetsIt(mutex));
    outer.unlock();
    EXPECT_TRUE(OtherThreadGetsIt(mutex));
}

}  // namespace
