// The shared-memory segment of a counter category.
#include <gtest/gtest.h>

#include "Agent.Interprocess.Comm/IpcSharedMemoryCounter.h"
#include "Agent.Interprocess.Comm/PerformanceCountersImpl.h"
#include "ipc_test_support.h"

namespace {

using Counter = zvIPC::IpcSharedMemoryCounter<unsigned long>;
using Names = std::vector<std::string>;

class SegmentTest : public ipctest::CounterTest {
protected:
    std::unique_ptr<Counter> Create(const std::string& category, const Names& names) {
        return std::make_unique<Counter>(Segment(category), names.begin(), names.end(),
                                         zvIPC::PerformanceCountersImpl::kSegmentSize);
    }
};

TEST_F(SegmentTest, CreatedOwnerOnlyWithItsSizeAndKeysInByteOrder) {
    ::umask(0);
    const auto category = Category("Agent Message Counters");
    auto counter = Create(category, {"Messages Received", "Messages Sent", "Exchange Received",
                                     "Exchange Sent", "Messages Sent"});
    for (const auto& name : {Segment(category), zvIPC::PerfMonCatalogMutexName()}) {
        struct stat st {};
        ASSERT_TRUE(ipctest::StatShm(name, st)) << name;
        EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    }
    struct stat st {};
    ASSERT_TRUE(ipctest::StatShm(Segment(category), st));
    EXPECT_EQ(262144, st.st_size);
    EXPECT_EQ((Names{"Exchange Received", "Exchange Sent", "Messages Received", "Messages Sent"}),
              counter->getKeys());
    // The name given twice is stored once and reported twice.
    EXPECT_EQ(4u, zvtest::LinesContaining("adding new counter [").size());
    EXPECT_EQ(5u, zvtest::LinesContaining("] added to shm_name [").size());

    counter->getAtomic("Exchange Sent").value = 5;
    counter->getAtomic("Messages Sent").value = 6;
    zvtest::ClearLog();
    counter->Reset("");
    EXPECT_EQ(4u, zvtest::LinesContaining("resetting [").size());
    EXPECT_EQ(0u, counter->getAtomic("Exchange Sent").value.load());
    EXPECT_EQ(0u, counter->getAtomic("Messages Sent").value.load());
    try {
        counter->getAtomic("Nope");
        ADD_FAILURE();
    } catch (const w32_exception& e) {
        EXPECT_EQ(6u, e.GetErrorCode());
        EXPECT_NE(std::string::npos, std::string(e.what()).find(" - counter [Nope] not found"));
    }
    EXPECT_THROW(counter->Reset("Nope"), w32_exception);
}

TEST_F(SegmentTest, FirstCreatorFixesTheCounterSet) {
    const auto category = Category("Fixed");
    ipctest::Peer peer(
        {"create", zvIPC::PerfMonName(), zvIPC::PerfMonCatalogMutexName(), category, "A", "B"});
    ASSERT_EQ("done", peer.ReadLine());
    auto counter = Create(category, {"A", "C"});
    EXPECT_EQ((Names{"A", "B"}), counter->getKeys());
    EXPECT_TRUE(zvtest::AnyLogContains("_atomics are already allocated"));
    EXPECT_THROW(counter->getAtomic("C"), w32_exception);
    // Cells are shared: what one mapping writes the other reads.
    Counter opened(Segment(category));
    opened.getAtomic("B").value += 3;
    EXPECT_EQ(3u, counter->getAtomic("B").value.load());
}

TEST_F(SegmentTest, OpeningFailsForAMissingSegmentOrMap) {
    const auto category = Category("Missing");
    EXPECT_ANY_THROW(Counter(Segment(category)));
    EXPECT_FALSE(ipctest::ShmExists(Segment(category)));
    // A segment without a counter map.
    boost::interprocess::managed_shared_memory bare(boost::interprocess::create_only,
                                                    Segment(category).c_str(), 65536, nullptr,
                                                    boost::interprocess::permissions(0600));
    try {
        Counter counter(Segment(category));
        ADD_FAILURE();
    } catch (const w32_exception& e) {
        EXPECT_STREQ("find() failed", e.what());
        EXPECT_EQ(6u, e.GetErrorCode());
    }
    EXPECT_TRUE(zvtest::AnyLogContains("failed to find shared memory with name [" +
                                       Segment(category) + "]"));
}

TEST_F(SegmentTest, ObjectsOpenToOthersAreReplacedWhenCreatingAndRefusedWhenOpening) {
    const auto category = Category("Foreign");
    Create(category, {"A"})->getAtomic("A").value = 42;
    ipctest::OpenUp(Segment(category));
    // Opening refuses and removes nothing.
    try {
        Counter counter(Segment(category));
        ADD_FAILURE();
    } catch (const w32_exception& e) {
        EXPECT_EQ(13u, e.GetErrorCode());
    }
    EXPECT_TRUE(ipctest::ShmExists(Segment(category)));
    // Creating makes it anew, owner-only and empty of old values.
    ipctest::OpenUp(zvIPC::PerfMonCatalogMutexName());
    auto counter = Create(category, {"A"});
    EXPECT_EQ(0u, counter->getAtomic("A").value.load());
    for (const auto& name : {Segment(category), zvIPC::PerfMonCatalogMutexName()}) {
        struct stat st {};
        ASSERT_TRUE(ipctest::StatShm(name, st)) << name;
        EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    }
}

TEST_F(SegmentTest, DeleteLogsItsStatusAndAddsOneSlash) {
    const auto category = Category("Deleted");
    Create(category, {"A"});
    zvIPC::IpcSharedMemoryDeleter::Delete("/" + Segment(category));
    zvIPC::IpcSharedMemoryDeleter::Delete(Segment(category));
    EXPECT_EQ((std::vector<std::string>{
                  "removing shared memory object [/" + Segment(category) + "], status [true]",
                  "removing shared memory object [" + Segment(category) + "], status [false]"}),
              zvtest::TextsOf(zvtest::LinesContaining("removing shared memory object")));
}

TEST_F(SegmentTest, ConcurrentCreatorsMakeOneSetOfCounters) {
    const auto category = Category("Race");
    std::vector<std::unique_ptr<ipctest::Peer>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<ipctest::Peer>(std::vector<std::string>{
            "create", zvIPC::PerfMonName(), zvIPC::PerfMonCatalogMutexName(), category,
            "N" + std::to_string(i), "Z"}));
    }
    for (auto& peer : peers) ASSERT_EQ("done", peer->ReadLine());
    Counter counter(Segment(category));
    const auto keys = counter.getKeys();
    ASSERT_EQ(2u, keys.size());
    EXPECT_EQ("Z", keys[1]);
}

}  // namespace
