// Process services: the never-stopping process stopwatch, the process-wide
// scheduler and the time-stamp texts.
#include "core/process/ProcessServices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/threading/Stopwatch.h"
#include "log_capture.h"

namespace {

using ywCore::ProcessServices;

// Every test starts with a fresh object (its scheduler, once made, lives on).
ProcessServices& FreshServices() {
    ywCore::singleton<ProcessServices>::destroy();
    return *ywCore::singleton<ProcessServices>::instance();
}

TEST(ProcessServices, TimeStampTextHasTwentyOneCharacters) {
    ProcessServices& services = FreshServices();
    const std::string text = services.GetTimeStampText(false);
    EXPECT_EQ(text.size(), 21u);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d-\d\d-\d\d_\d\d\.\d\d\.\d\d\.\d\d\d)")))
        << text;
}

TEST(ProcessServices, TimeStampTextCutsTheFractionToMilliseconds) {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 14;
    local.tm_min = 7;
    local.tm_sec = 9;
    EXPECT_EQ(ywCore::detail::FormatTimeStampText(local, 123456), "24-03-05_14.07.09.123");
    EXPECT_EQ(ywCore::detail::FormatTimeStampText(local, 999999), "24-03-05_14.07.09.999");
    EXPECT_EQ(ywCore::detail::FormatTimeStampText(local, 0), "24-03-05_14.07.09.000");
}

TEST(ProcessServices, UniqueTimeStampTextsCarryFollowingNumbers) {
    ProcessServices& services = FreshServices();
    const std::string first = services.GetUniqueTimeStampText();
    const std::string second = services.GetUniqueTimeStampText();
    ASSERT_EQ(first.size(), 23u);
    ASSERT_EQ(second.size(), 23u);
    EXPECT_EQ(first.substr(21), ".1");
    EXPECT_EQ(second.substr(21), ".2");

    // Concurrent callers get distinct numbers.
    std::vector<std::thread> threads;
    std::vector<std::string> texts(8);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        threads.emplace_back([&, i] { texts[i] = services.GetUniqueTimeStampText(); });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> numbers;
    for (const auto& text : texts) numbers.insert(text.substr(text.rfind('.')));
    EXPECT_EQ(numbers.size(), texts.size());
}

TEST(ProcessServices, ProcessStopwatchCannotBeStopped) {
    zvtest::StartLogCapture();
    ywCore::IStopwatch& stopwatch = FreshServices().GetProcessStopwatch();
    EXPECT_TRUE(stopwatch.IsRunning());
    const double before = stopwatch.GetElapsedSeconds();
    try {
        stopwatch.Stop();
        ADD_FAILURE() << "Stop returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ProcessStopwatch timer cannot be stopped!");
    }
    EXPECT_TRUE(stopwatch.IsRunning());
    EXPECT_EQ(zvtest::LinesContaining("cannot be stopped!").size(), 1u);
    // Still counting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stopwatch.GetElapsedSeconds() <= before && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_GT(stopwatch.GetElapsedSeconds(), before);
}

TEST(ProcessServices, ElapsedTimeCountsFromFirstUse) {
    const ywCore::BestResStopwatch sinceTestStart(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double elapsed = FreshServices().GetProcessStopwatch().GetElapsedSeconds();
    EXPECT_LT(elapsed, sinceTestStart.Elapsed());
}

TEST(ProcessServices, SchedulerIsMadeOnceWithTheFirstSettings) {
    ProcessServices& services = FreshServices();
    std::vector<std::thread> threads;
    std::vector<ywCore::CommandSchedulerDyn*> seen(4, nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = services.GetScheduler(); });
    }
    for (auto& thread : threads) thread.join();
    ywCore::CommandSchedulerDyn* const scheduler = services.GetScheduler(4, 8, 100);
    ASSERT_NE(scheduler, nullptr);
    for (auto* other : seen) EXPECT_EQ(other, scheduler);

    auto& pool = dynamic_cast<ywCore::ThreadpoolDynamic&>(scheduler->GetThreadpool());
    EXPECT_EQ(pool.GetName(), "ProcessServices");
    EXPECT_EQ(pool.GetMinThreads(), 1);
    EXPECT_EQ(pool.GetMaxThreads(), 32);
    EXPECT_EQ(pool.GetQueueBound(), 2147483647u);
    // Made, not started.
    EXPECT_FALSE(pool.IsStarted());
}

}  // namespace
