// The shared-memory segment of a counter category.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>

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

// A segment whose creator died before it sized or initialised it (owned,
// 0600): opening must fail at once and creating must make it anew, instead
// of waiting minutes for an initialisation that never comes.
TEST_F(SegmentTest, UnfinishedSegmentIsRefusedWhenOpeningAndRemadeWhenCreating) {
    const auto category = Category("Unfinished");
    for (const std::size_t size : {std::size_t{0}, std::size_t{4096}}) {
        const std::string posix = "/" + Segment(category);
        ::shm_unlink(posix.c_str());
        const int fd = ::shm_open(posix.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size)));  // all zero bytes
        ::close(fd);
        const auto start = std::chrono::steady_clock::now();
        try {
            Counter counter(Segment(category));
            ADD_FAILURE() << "opened an unfinished segment of size " << size;
        } catch (const w32_exception& e) {
            EXPECT_EQ(22u, e.GetErrorCode()) << e.what();
        }
        auto counter = Create(category, {"A"});
        EXPECT_EQ(0u, counter->getAtomic("A").value.load());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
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
