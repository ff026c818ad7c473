#include "core/threading/WaitProvider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/errors/exceptions.h"
#include "core/threading/Stopwatch.h"
#include "log_capture.h"

namespace {

using ywCore::event_handle_t;
using ywCore::manualresetevent;
using ywCore::WaitProvider;

const char* const kCaller = "void Caller::Pause()";

class WaitProviderTest : public ::testing::Test {
protected:
    void SetUp() override { zvtest::StartLogCapture(ywCore::logger::verbose); }

    WaitProvider Record(int policy) {
        WaitProvider wp;
        wp.callerName = kCaller;
        wp.throwPolicy = policy;
        return wp;
    }

    manualresetevent shutdown_;
    manualresetevent work_;
};

TEST_F(WaitProviderTest, ShutdownAlreadySetReturnsShutdownUnderPolicies0And1) {
    shutdown_.set();
    for (int policy : {0, 1}) {
        zvtest::ClearLog();
        WaitProvider wp = Record(policy);
        event_handle_t handles[] = {shutdown_.GetHandle()};
        EXPECT_EQ(wp.Wait(1, handles, 5000, true), WaitProvider::shutdown) << policy;
        EXPECT_EQ(wp.waitCode, 0u);
        const auto lines = zvtest::LinesContaining("shutdown signalled in [");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, ywCore::logger::info);
        EXPECT_EQ(lines[0].text.rfind(
                      std::string("shutdown signalled in [") + kCaller + "], elapsed [", 0),
                  0u)
            << lines[0].text;
        EXPECT_NE(lines[0].text.find("] of [5000] ms"), std::string::npos) << lines[0].text;
    }
}

TEST_F(WaitProviderTest, ShutdownUnderPolicy2ThrowsCode9AfterAWarning) {
    shutdown_.set();
    WaitProvider wp = Record(2);
    event_handle_t handles[] = {shutdown_.GetHandle()};
    try {
        wp.Wait(1, handles, 100, true);
        FAIL() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 9u);
        EXPECT_EQ(std::string(e.what()).rfind("shutdown signalled in [", 0), 0u);
    }
    const auto lines = zvtest::LinesContaining("shutdown signalled in [");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::warning);
}

TEST_F(WaitProviderTest, NothingSetTimesOutAfterTheTimeout) {
    WaitProvider wp = Record(1);
    event_handle_t handles[] = {shutdown_.GetHandle()};
    const ywCore::BestResStopwatch sw(true);
    EXPECT_EQ(wp.Wait(1, handles, 50, true), WaitProvider::timeout);
    EXPECT_GE(sw.Elapsed(), 0.049);
    EXPECT_EQ(wp.waitCode, WAIT_TIMEOUT);
    ASSERT_EQ(zvtest::LinesContaining("WaitForMultipleObjects").size(), 1u);
    EXPECT_EQ(zvtest::LinesContaining("WaitForMultipleObjects")[0].text,
              "WaitForMultipleObjects, count [1], max [50] ms");
    const auto lines = zvtest::LinesContaining("timeout in [");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind(std::string("timeout in [") + kCaller + "], elapsed [", 0), 0u);
    EXPECT_NE(lines[0].text.find("] of [50] ms"), std::string::npos);
}

TEST_F(WaitProviderTest, SignalledWorkBeatsTheShutdownHandle) {
    work_.set();
    shutdown_.set();  // both set: the lower index wins
    WaitProvider wp = Record(2);
    event_handle_t handles[] = {work_.GetHandle(), shutdown_.GetHandle()};
    EXPECT_EQ(wp.Wait(2, handles, 0, true), WaitProvider::signalled);
    EXPECT_EQ(wp.signalledObject, 0u);
    const auto lines = zvtest::LinesContaining("], wait returns [0], signalled object [0]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind(std::string("[") + kCaller + "], wait returns [0]", 0), 0u);
}

TEST_F(WaitProviderTest, ShutdownSetByAnotherThreadEndsAnUnlimitedWait) {
    WaitProvider wp = Record(0);
    event_handle_t handles[] = {work_.GetHandle(), shutdown_.GetHandle()};
    std::thread setter([this] { shutdown_.set(); });
    EXPECT_EQ(wp.Wait(2, handles, INFINITE, true), WaitProvider::shutdown);
    setter.join();
    EXPECT_EQ(wp.waitCode, 1u);
}

TEST_F(WaitProviderTest, OrphanedShutdownHandleFailsAsThePolicySays) {
    const std::string expected = std::string("[") + kCaller +
                                 "], failed to wait [100] ms, wait code [4294967295/" +
                                 ywCore::GetErrorMessage(0xFFFFFFFF) + "], elapsed [";
    for (int policy : {0, 1, 2}) {
        zvtest::ClearLog();
        auto owner = std::make_unique<manualresetevent>();
        event_handle_t handles[] = {owner->GetHandle()};
        owner.reset();  // the array entry is now the event's last owner
        WaitProvider wp = Record(policy);
        if (policy == 0) {
            EXPECT_EQ(wp.Wait(1, handles, 100, true), WaitProvider::failed);
        } else {
            try {
                wp.Wait(1, handles, 100, true);
                ADD_FAILURE() << "no exception under policy " << policy;
            } catch (const w32_exception& e) {
                EXPECT_EQ(e.GetErrorCode(), 0xFFFFFFFFu);
                EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
            }
        }
        EXPECT_EQ(wp.waitCode, WAIT_FAILED);
        const auto lines = zvtest::LinesContaining("failed to wait [");
        ASSERT_EQ(lines.size(), 1u) << policy;
        EXPECT_EQ(lines[0].level, ywCore::logger::error);
        EXPECT_EQ(lines[0].text.rfind(expected, 0), 0u) << lines[0].text;
        EXPECT_NE(lines[0].text.find("] sec(s)"), std::string::npos);
    }
}

TEST_F(WaitProviderTest, NoHandlesIsATimeoutNotASignal) {
    WaitProvider wp = Record(0);
    wp.signalledObject = 7;
    EXPECT_EQ(wp.Wait(0, nullptr, 0, true), WaitProvider::timeout);
    EXPECT_EQ(wp.signalledObject, 7u);
}

TEST_F(WaitProviderTest, SleepSleepsTheWholeTimeAndClearsTheWaitCode) {
    WaitProvider wp = Record(0);
    wp.waitCode = 258;
    wp.signalledObject = 4;
    wp.SleepImpl(0);
    EXPECT_EQ(wp.waitCode, 0u);
    EXPECT_EQ(wp.signalledObject, 4u);
    const auto lines = zvtest::LinesContaining("uninterruptible sleep for [");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "uninterruptible sleep for [0] ms");
    EXPECT_EQ(lines[0].level, ywCore::logger::verbose);

    shutdown_.set();  // a sleep does not look at any event
    const ywCore::BestResStopwatch sw(true);
    wp.SleepImpl(20);
    EXPECT_GE(sw.Elapsed(), 0.019);
}

}  // namespace
