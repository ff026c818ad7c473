// The process's exit cleaners run once, also when the termination handler
// and the end of main run them at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Agent.Service.Lib/service/AgentExit.h"
#include "Agent.Service.Lib/service/AgentRpcService.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "log_capture.h"

namespace {

// Cleans when cleaned or released, unless reset.
class CountingCleaner : public ProvisionClientLib::IExitCleaner {
public:
    explicit CountingCleaner(std::atomic<int>& cleaned) : m_cleaned(cleaned) {}
    ~CountingCleaner() override { clean(); }
    void Reset() override { m_done.store(true); }
    void clean() override {
        if (!m_done.exchange(true)) ++m_cleaned;
    }

private:
    std::atomic<int>& m_cleaned;
    std::atomic<bool> m_done{false};
};

TEST(ExitCleanup, TwoThreadsRunEachCleanerOnceAndStopTheServiceOnce) {
    zvtest::StartLogCapture(0x1F);
    std::atomic<int> cleaned{0};
    ProcessExitCleanerManager().AddOrUpdate("AgentStopExitCleaner",
                                            std::make_shared<AgentStopExitCleaner>());
    ProcessExitCleanerManager().AddOrUpdate("temp_cert_exit_cleaner",
                                            std::make_shared<CountingCleaner>(cleaned));
    std::atomic<bool> go{false};
    std::thread first([&] {
        while (!go.load()) std::this_thread::yield();
        ExitCleanup();
    });
    std::thread second([&] {
        while (!go.load()) std::this_thread::yield();
        ExitCleanup();
    });
    go.store(true);
    first.join();
    second.join();

    EXPECT_EQ(1, cleaned.load());
    std::size_t selfStops = 0;
    for (const auto& line : zvtest::LinesContaining("called")) {
        if (line.text == "called" && line.site.find("SelfStop") != std::string::npos) ++selfStops;
    }
    EXPECT_EQ(1u, selfStops);
    EXPECT_TRUE(AgentRpcService::instance()->Impl().IsStopRequested());
    // Nothing is left to run at a later exit.
    ExitCleanup();
    EXPECT_EQ(1, cleaned.load());
    AgentRpcService::destroy();
    TaskExecuter::destroy();
}

}  // namespace
