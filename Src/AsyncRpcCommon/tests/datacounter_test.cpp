// Data counters: the count and the all-data flag of a work-based handler's
// task, written by the queue processor's thread and read by its work.
#include "AsyncRpcCommon/tasks/DataCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace {

using ywAsyncRpcCommon::DataCounterImpl;
using ywAsyncRpcCommon::IDataCounter;

TEST(DataCounter, CountAndFlagOperationsReturnTheDocumentedValues) {
    DataCounterImpl counter;
    IDataCounter& face = counter;
    EXPECT_EQ(face.GetCount(), 0u);
    EXPECT_FALSE(face.HasAllData());

    EXPECT_EQ(face.Increment(), 1u);
    EXPECT_EQ(face.SetCount(5), 1u);  // the old count
    EXPECT_EQ(face.GetCount(), 5u);
    EXPECT_EQ(face.Increment(), 6u);

    face.SetAllData();
    EXPECT_TRUE(face.HasAllData());
    face.SetAllData(false);
    EXPECT_FALSE(face.HasAllData());
    face.SetAllData(true);
    EXPECT_TRUE(face.HasAllData());
    EXPECT_EQ(face.GetCount(), 6u);  // the flag leaves the count alone

    const DataCounterImpl preset(7, true);
    EXPECT_EQ(preset.GetCount(), 7u);
    EXPECT_TRUE(preset.HasAllData());

    // The count is unsigned 64-bit: it wraps, it does not stop or trap.
    DataCounterImpl full(std::numeric_limits<std::uint64_t>::max(), false);
    EXPECT_EQ(full.Increment(), 0u);
}

TEST(DataCounter, IncrementsFromManyThreadsAreNeverLostOrRepeated) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20000;
    DataCounterImpl counter;
    std::vector<std::vector<std::uint64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&counter, &mine = seen[t]] {
            mine.reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) mine.push_back(counter.Increment());
        });
    }
    for (auto& thread : threads) thread.join();

    std::vector<std::uint64_t> all;
    for (const auto& mine : seen) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(counter.GetCount(), static_cast<std::uint64_t>(kThreads) * kPerThread);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

}  // namespace
