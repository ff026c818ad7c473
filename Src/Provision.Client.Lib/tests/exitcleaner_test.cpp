#include "Provision.Client.Lib/base/ExitCleaner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using ProvisionClientLib::CExitCleanerManager;
using ProvisionClientLib::ExitCleaner_ptr_t;
using ProvisionClientLib::IExitCleaner;

// Counts how often it undid its work; cleans when destroyed unless reset.
class CountingCleaner : public IExitCleaner {
public:
    explicit CountingCleaner(std::atomic<int>& cleaned) : m_cleaned(cleaned) {}
    ~CountingCleaner() override {
        if (!m_done) clean();
    }
    void Reset() override { m_done = true; }
    void clean() override {
        if (m_done) return;
        m_done = true;
        ++m_cleaned;
    }

private:
    std::atomic<int>& m_cleaned;
    bool m_done = false;
};

TEST(ExitCleanerManager, AddOrUpdateHandsBackTheReplacedCleanerWhichCleansWhenReleased) {
    std::atomic<int> first{0}, second{0};
    CExitCleanerManager manager;
    EXPECT_FALSE(manager.AddOrUpdate("key", std::make_shared<CountingCleaner>(first)));
    ExitCleaner_ptr_t previous =
        manager.AddOrUpdate("key", std::make_shared<CountingCleaner>(second));
    ASSERT_TRUE(previous);
    EXPECT_EQ(0, first.load());
    previous.reset();
    EXPECT_EQ(1, first.load());
    // Keys compare byte by byte.
    EXPECT_FALSE(manager.Remove("KEY"));
    EXPECT_EQ(0, second.load());
    manager.CleanAll();
    EXPECT_EQ(1, second.load());
}

TEST(ExitCleanerManager, EmptyCleanersAbsentKeysAndKeysDifferingInCase) {
    std::atomic<int> lower{0}, upper{0};
    CExitCleanerManager manager;
    // Removing a key that is not there gives nothing.
    EXPECT_FALSE(manager.Remove("absent"));
    manager.AddOrUpdate("key", std::make_shared<CountingCleaner>(lower));
    manager.AddOrUpdate("KEY", std::make_shared<CountingCleaner>(upper));
    // An empty cleaner removes the key and hands back the old one, which the
    // manager no longer holds.
    ExitCleaner_ptr_t previous = manager.AddOrUpdate("KEY", nullptr);
    ASSERT_TRUE(previous);
    EXPECT_FALSE(manager.Remove("KEY"));
    previous->Reset();
    previous.reset();
    EXPECT_EQ(0, upper.load());
    // The lower-case key kept its own cleaner.
    manager.CleanAll();
    EXPECT_EQ(1, lower.load());
    EXPECT_EQ(0, upper.load());
}

TEST(ExitCleanerManager, RemoveAllWithDoNotCleanDisarmsEveryCleaner) {
    std::atomic<int> cleaned{0};
    {
        CExitCleanerManager manager;
        manager.AddOrUpdate("a", std::make_shared<CountingCleaner>(cleaned));
        manager.AddOrUpdate("b", std::make_shared<CountingCleaner>(cleaned));
        manager.RemoveAll(true);
    }
    EXPECT_EQ(0, cleaned.load());
}

TEST(ExitCleanerManager, ConcurrentRemoveAllRunsEachCleanerOnce) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> cleaned{0};
        CExitCleanerManager manager;
        for (int i = 0; i < 8; ++i) {
            manager.AddOrUpdate("k" + std::to_string(i),
                                std::make_shared<CountingCleaner>(cleaned));
        }
        std::thread other([&] { manager.RemoveAll(false); });
        manager.RemoveAll(false);
        other.join();
        ASSERT_EQ(8, cleaned.load()) << "round " << round;
    }
}

TEST(ExitCleanerManager, DestructionReleasesWhatIsLeft) {
    std::atomic<int> cleaned{0};
    {
        CExitCleanerManager manager;
        manager.AddOrUpdate("a", std::make_shared<CountingCleaner>(cleaned));
    }
    EXPECT_EQ(1, cleaned.load());
}

}  // namespace
