// The session queue's state: adding and choosing sessions, removals with
// their records, expiry, read sizes and the bandwidth throttle.
#include "AsyncRpcCommon/queues/SessionQueue.h"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "queue_test_support.h"
#include "wait_until.h"

namespace {

using namespace rpctest;
using ywCore::WaitForSingleEvent;

class SessionQueue : public RpcTest {};

TEST_F(SessionQueue, AddSignalsTheResumeEventAndRefusesDuplicates) {
    SessionQueue_t queue(nullptr);
    const auto resume = queue.GetResumeEvent();
    EXPECT_EQ(WaitForSingleEvent(resume, 0), WAIT_TIMEOUT);
    const utf_string id = queue.Add(MemoryObject(3, "a"));
    EXPECT_EQ(id.size(), 36u);
    for (const unsigned char c : id)
        EXPECT_TRUE(c == '-' || std::isdigit(c) != 0 || (c >= 'a' && c <= 'f'));
    EXPECT_EQ(queue.GetSize(), 1u);
    EXPECT_TRUE(queue.HasData());
    EXPECT_EQ(WaitForSingleEvent(resume, 0), 0u);
    EXPECT_EQ(WaitForSingleEvent(resume, 0), WAIT_TIMEOUT);  // signalled once
    EXPECT_TRUE(zvtest::AnyLogContains("resumeEvent signalled."));

    utf_string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const TimeStamp_t updated = queue.GetUpdated();
    const w32_exception e = Failure([&] { queue.AddImpl(MemoryObject(1, "b"), upper); });
    EXPECT_EQ(e.GetErrorCode(), 6u);
    const std::string text = e.what();
    EXPECT_EQ(text.substr(text.find(" - ")), " - attempt to add duplicate session: " + upper);
    EXPECT_EQ(queue.GetSize(), 1u);
    EXPECT_EQ(queue.GetUpdated().GetProcessSeconds(), updated.GetProcessSeconds());
}

// The operations marked "lock held" are called here from the one thread that
// uses the queue.
TEST_F(SessionQueue, RemovalsRecordOnlySessionsTheQueueHeld) {
    SessionQueue_t queue(nullptr);
    const utf_string a = queue.Add(MemoryObject(1, "a"));
    const utf_string b = queue.Add(MemoryObject(2, "b"));
    SessionResults_t results;

    const double before = queue.GetUpdated().GetProcessSeconds();
    while (ProcessTimeNow() == before) {
    }
    EXPECT_FALSE(queue.RemoveSession("unknown", results, 2, 1, "x"));
    EXPECT_TRUE(results.empty());
    EXPECT_GT(queue.GetUpdated().GetProcessSeconds(), before);

    // A session taken out of the map only is skipped, and its id dropped,
    // when the next one is chosen.
    EXPECT_EQ(queue.GetSessionImpl(), a);
    EXPECT_TRUE(queue.RemoveKeySession(a).removed);
    EXPECT_FALSE(queue.RemoveKeySession(a).removed);
    EXPECT_EQ(queue.GetSessionImpl(), b);
    EXPECT_FALSE(queue.RemoveOrderSession(a));

    EXPECT_TRUE(queue.RemoveSession(b, results, 4, 1, "canceled"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(Outcome(results.front()), "4/1/canceled");
    EXPECT_EQ(queue.GetSessionImpl(), "");

    queue.Add(MemoryObject(1, "c"));
    queue.Add(MemoryObject(1, "d"));
    EXPECT_EQ(queue.RemoveAllSessions(results, 7, 0, ""), 2u);
    EXPECT_EQ(results.size(), 3u);
    EXPECT_EQ(queue.GetSize(), 0u);
    EXPECT_FALSE(queue.HasData());
}

TEST_F(SessionQueue, IdleSessionsAndQueuesExpire) {
    SessionQueue_t queue(nullptr);
    const SessionEntry_ptr_t entry = queue.AddImpl(MemoryObject(1, "a"), "s1")->second;
    const double lastAccess = entry->GetLastAccess().GetProcessSeconds();
    SessionResults_t results;
    EXPECT_EQ(queue.RemoveExpiredSessions(results, lastAccess), 0u);
    EXPECT_FALSE(queue.IsExpired(ProcessTimeNow() + 100));  // it holds a session
    EXPECT_EQ(queue.RemoveExpiredSessions(results, lastAccess + 0.000001), 1u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(Outcome(results.front()), "3/110/Data session timeout");

    // An empty queue expires once nothing was added or removed since the
    // threshold.
    const double updated = queue.GetUpdated().GetProcessSeconds();
    EXPECT_FALSE(queue.IsExpired(updated));
    EXPECT_TRUE(queue.IsExpired(updated + 0.000001));
    EXPECT_LE(queue.GetCreated().GetProcessSeconds(), updated);
}

TEST_F(SessionQueue, ReadSizesAndBandwidth) {
    EXPECT_EQ(SessionQueue_t::ClampReadSize(0), 4096u);
    EXPECT_EQ(SessionQueue_t::ClampReadSize(1000000), 786432u);
    EXPECT_EQ(SessionQueue_t::ClampReadSize(786432), 786432u);

    struct Case {
        std::size_t kbps;
        bool reset;
        std::size_t effective;
    } cases[] = {
        {100, true, 102400},
        {300, true, 262144},
        {256, true, 262144},
        {100, false, 262144},
        {0, true, 262144},
        {1, true, 1024},
        {~std::size_t{0}, true, 262144},
    };
    for (const auto& c : cases) {
        SessionQueue_t queue(nullptr);
        EXPECT_EQ(queue.SetBandwidth(c.kbps, c.reset), 0u);
        EXPECT_EQ(queue.GetEffectiveReadSize(), c.effective) << c.kbps << "/" << c.reset;
        EXPECT_EQ(queue.GetBandwidth(), c.kbps);
        EXPECT_EQ(queue.IsBandwidthLimited(), c.kbps != 0);
    }

    // The log line shows the flag before the call.
    SessionQueue_t queue(nullptr);
    zvtest::ClearLog();
    queue.SetBandwidth(100, true);
    EXPECT_EQ(queue.SetBandwidth(100, true), 100u);
    const auto lines = zvtest::LinesContaining("KBpS");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text,
              "size [100] KBpS, previous value [0], resetReadSize flag [1], use bandwidth "
              "readsize flag [0], effective read size [262144]");
    EXPECT_EQ(lines[1].text,
              "size [100] KBpS, previous value [100], resetReadSize flag [1], use bandwidth "
              "readsize flag [1], effective read size [102400]");
    queue.SetBandwidth(100, false);
    EXPECT_EQ(queue.GetEffectiveReadSize(), 262144u);

    EXPECT_EQ(queue.SetReadSize(100), 262144u);
    EXPECT_EQ(queue.GetEffectiveReadSize(), 4096u);
}

TEST_F(SessionQueue, ThrottleDelaysAreCutAndEndedByTheDataEvent) {
    SessionQueue_t queue(nullptr);
    // Without a bandwidth nothing is logged.
    zvtest::ClearLog();
    queue.PerformThrottleWait(1 << 30);
    EXPECT_TRUE(zvtest::CapturedLog().empty());

    queue.SetBandwidth(1, false);
    ywCore::manualresetevent stop(true);
    queue.SetDataEvent(stop.GetHandle());
    EXPECT_TRUE(queue.HasDataEvent());
    queue.PerformThrottleWait(204800);
    const auto cut = zvtest::LinesContaining("was replaced with max delay");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].level, ywCore::logger::warning);
    EXPECT_EQ(cut[0].text.rfind("expected delay [", 0), 0u);
    const std::string cutTail = "ms) was replaced with max delay [5000] ms.";
    EXPECT_EQ(cut[0].text.substr(cut[0].text.size() - cutTail.size()), cutTail);
    const auto executed = zvtest::LinesContaining("Data Size [204800], executing delay [");
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed[0].level, ywCore::logger::warning);
    const std::string tail = "] s (5000ms).";
    EXPECT_EQ(executed[0].text.substr(executed[0].text.size() - tail.size()), tail);
    EXPECT_TRUE(zvtest::AnyLogContains("executing WaitForSingleObject delay [5000] ms."));
    EXPECT_TRUE(zvtest::AnyLogContains("WaitForSingleObject returned [0]"));
}

TEST_F(SessionQueue, SettingTheDataEventEndsASleepInProgress) {
    SessionQueue_t queue(nullptr);
    ywCore::manualresetevent stop(false);
    queue.SetDataEvent(stop.GetHandle());
    zvtest::ClearLog();
    std::thread sleeper([&] { queue.PerformSleep(INFINITE); });
    ASSERT_TRUE(zvtest::WaitUntil(
        [] { return zvtest::AnyLogContains("executing WaitForSingleObject delay ["); }));
    stop.set();
    sleeper.join();
    EXPECT_TRUE(zvtest::AnyLogContains("WaitForSingleObject returned [0]"));

    // A data event whose owner is gone ends the sleep at once.
    queue.SetDataEvent(ywCore::manualresetevent(false).GetHandle());
    zvtest::ClearLog();
    queue.PerformSleep(INFINITE);
    EXPECT_TRUE(zvtest::AnyLogContains("WaitForSingleObject returned [4294967295]"));
}

}  // namespace
