// Queue processors under concurrency: a throttled device must not stall the
// others, and a Send racing with the expiry of its queue is never lost.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "core/threading/Stopwatch.h"
#include "processor_test_support.h"
#include "wait_until.h"

namespace {

using namespace rpctest;

using ProcessorRacesTest = RpcTest;

TEST_F(ProcessorRacesTest, AThrottledDeviceDoesNotDelayOtherDevices) {
    ClientQueueProcessorImpl processor("ThrottleQP");
    processor.SetThreadWaitTimeout(5);
    // 1 KB/s and 4 KiB chunks: the first chunk costs about four seconds,
    // during which the slow queue's lock is held.
    ywCore::manualresetevent release(false);
    const auto slow = processor.GetSendQueue("slow");
    slow->SetReadSize(4096);
    slow->SetBandwidth(1, false);
    slow->SetDataEvent(release.GetHandle());
    processor.Send("slow", MemoryObject(8192, "slow"));
    processor.Start();

    auto throttled = std::async(std::launch::async, [&] {
        QueueManifest_t manifest;
        byte_vector_t bytes;
        SessionResults_t results;
        return processor.ClientInput("slow", manifest, bytes, results);
    });
    ASSERT_TRUE(zvtest::WaitUntil(
        [] { return zvtest::AnyLogContains("executing WaitForSingleObject delay ["); }));

    // The processor's thread passes over the slow queue meanwhile; sends and
    // exchanges of another device go on at once.
    double slowest = 0;
    for (int i = 0; i < 20; ++i) {
        processor.Wakeup();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const ywCore::BestResStopwatch watch(true);
        processor.Send("fast", MemoryObject(100, "fast"));
        QueueManifest_t manifest;
        byte_vector_t bytes;
        SessionResults_t results;
        EXPECT_TRUE(processor.ClientInput("fast", manifest, bytes, results));
        slowest = std::max(slowest, watch.Elapsed());
    }
    EXPECT_LT(slowest, 1.0);
    EXPECT_EQ(throttled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set();
    EXPECT_TRUE(throttled.get());
    processor.Stop(1000);
}

// Counts completions per data id.
class CountingSink : public RecordingSink {
public:
    void OnSendComplete(QueueProcessor&, const utf_string&, const SessionResult_t& r) override {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_counts[r.GetEntry()->GetSessionId()];
        ++m_total;
    }
    std::size_t Total() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_total;
    }
    std::map<utf_string, int> Counts() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_counts;
    }

private:
    std::mutex m_lock;
    std::map<utf_string, int> m_counts;
    std::size_t m_total = 0;
};

TEST_F(ProcessorRacesTest, EverySendRacingWithQueueExpiryIsReportedOnce) {
    // Only errors: the run makes hundreds of thousands of verbose lines.
    ywCore::logger::instance()->set_log_levels(ywCore::logger::error);
    ClientQueueProcessorImpl processor("ExpiryQP");
    auto sink = std::make_shared<CountingSink>();
    processor.AddEvent(sink);
    processor.SetSendQueueTimeout(0);
    processor.SetThreadWaitTimeout(1);
    processor.Start();

    std::atomic<bool> sending{true};
    std::thread waker([&] {
        while (sending) {
            processor.Wakeup();
            std::this_thread::yield();
        }
    });
    constexpr int kPerThread = 5000;
    std::vector<utf_string> ids[2];
    std::thread senders[2];
    for (int t = 0; t < 2; ++t) {
        senders[t] = std::thread([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                ids[t].push_back(processor.Send("device", MemoryObject(1, "x")));
            }
        });
    }
    for (auto& sender : senders) sender.join();
    const bool all = zvtest::WaitUntil([&] { return sink->Total() >= 2 * kPerThread; },
                                       std::chrono::seconds(60));
    sending = false;
    waker.join();
    processor.Stop(1000);
    EXPECT_TRUE(all) << sink->Total() << " of " << 2 * kPerThread << " completions";
    const auto counts = sink->Counts();
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(2 * kPerThread));
    for (const auto& list : ids) {
        for (const auto& id : list) {
            const auto it = counts.find(id);
            ASSERT_NE(it, counts.end()) << id;
            EXPECT_EQ(it->second, 1) << id;
        }
    }
}

}  // namespace
