#include "core/process/DataStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <string>

#include "temp_folder.h"

namespace {

using ywCore::CDataStream;
using zvtest::ReadFile;
using zvtest::WriteFile;

class DataStreamTest : public ::testing::Test {
protected:
    std::string Path(const char* name) const { return m_folder.str(name); }

    zvtest::TempFolder m_folder{"datastream_test"};
};

TEST_F(DataStreamTest, EveryOperationOfANewObjectReportsNoFile) {
    CDataStream s;
    char buffer[4];
    std::size_t count = 0;
    std::uint64_t value = 0;
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(s.Read(buffer, 4, count), 9u);
    EXPECT_EQ(s.Read(buffer, 4), 9u);
    EXPECT_EQ(s.Write("abcd", 4), 9u);
    EXPECT_EQ(s.GetSize(value), 9u);
    EXPECT_EQ(s.GetPosition(value), 9u);
    EXPECT_EQ(s.Seek(0, 1), 9u);
    EXPECT_EQ(s.Flush(), 9u);
    s.Close();
}

TEST_F(DataStreamTest, CreateWritesANewFileAndReadsItBack) {
    CDataStream s;
    ASSERT_EQ(s.Open(Path("new.bin").c_str(), true, 0, 0), 0u);
    EXPECT_TRUE(s.IsOpen());
    std::size_t written = 0;
    EXPECT_EQ(s.Write("0123456789", 10, &written), 0u);
    EXPECT_EQ(written, 10u);
    EXPECT_EQ(s.Flush(), 0u);
    EXPECT_EQ(s.Seek(4, 1), 0u);
    char buffer[3] = {};
    EXPECT_EQ(s.Read(buffer, 3), 0u);
    EXPECT_EQ(std::string(buffer, 3), "456");
    s.Close();
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(ReadFile(Path("new.bin")), "0123456789");
}

TEST_F(DataStreamTest, CreateRefusesAnExistingPathAndLeavesItUntouched) {
    WriteFile(Path("old.bin"), "keep me");
    CDataStream s;
    EXPECT_EQ(s.Open(Path("old.bin").c_str(), true), 17u);
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(ReadFile(Path("old.bin")), "keep me");
}

TEST_F(DataStreamTest, CreateDoesNotFollowAPlantedLink) {
    WriteFile(Path("target.bin"), "victim");
    ASSERT_EQ(symlink(Path("target.bin").c_str(), Path("link.bin").c_str()), 0);
    ASSERT_EQ(symlink(Path("absent.bin").c_str(), Path("dangling.bin").c_str()), 0);
    CDataStream s;
    EXPECT_EQ(s.Open(Path("link.bin").c_str(), true), 17u);
    EXPECT_EQ(s.Open(Path("dangling.bin").c_str(), true), 17u);
    EXPECT_EQ(ReadFile(Path("target.bin")), "victim");
    EXPECT_FALSE(boost::filesystem::exists(Path("absent.bin")));
}

TEST_F(DataStreamTest, CreatedFileTakesMode0666UnderTheUmask) {
    const mode_t old_mask = umask(027);
    CDataStream s;
    const DWORD rc = s.Open(Path("mode.bin").c_str(), true);
    umask(old_mask);
    ASSERT_EQ(rc, 0u);
    struct stat st {};
    ASSERT_EQ(stat(Path("mode.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The descriptor of the process that has the path open, or -1.
int DescriptorOf(const std::string& path) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) {
            found = atoi(entry->d_name);
        }
    }
    closedir(dir);
    return found;
}

TEST_F(DataStreamTest, DescriptorsAreClosedOnExec) {
    WriteFile(Path("read.bin"), "data");
    CDataStream reader;
    CDataStream writer;
    ASSERT_EQ(reader.Open(Path("read.bin").c_str(), false), 0u);
    ASSERT_EQ(writer.Open(Path("write.bin").c_str(), true), 0u);
    for (const char* name : {"read.bin", "write.bin"}) {
        const int fd = DescriptorOf(Path(name));
        ASSERT_GE(fd, 0) << name;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << name;
    }
    reader.Close();
    EXPECT_EQ(DescriptorOf(Path("read.bin")), -1);
}

TEST_F(DataStreamTest, MissingFileFailsToOpenAndMayBeTriedAgain) {
    CDataStream s;
    EXPECT_EQ(s.Open(Path("missing.bin").c_str(), false), 77u);
    EXPECT_FALSE(s.IsOpen());
    char buffer[4];
    std::size_t count = 0;
    EXPECT_EQ(s.Read(buffer, 4, count), 9u);
    WriteFile(Path("missing.bin"), "now");
    EXPECT_EQ(s.Open(Path("missing.bin").c_str(), false), 0u);
    EXPECT_EQ(s.Open(nullptr, false), 9u);
}

TEST_F(DataStreamTest, SecondOpenKeepsTheFirstFile) {
    WriteFile(Path("a.bin"), "first");
    WriteFile(Path("b.bin"), "second");
    CDataStream s;
    ASSERT_EQ(s.Open(Path("a.bin").c_str(), false), 0u);
    EXPECT_EQ(s.Open(Path("b.bin").c_str(), false), 9u);
    char buffer[5];
    EXPECT_EQ(s.Read(buffer, 5), 0u);
    EXPECT_EQ(std::string(buffer, 5), "first");
}

TEST_F(DataStreamTest, WriteIntoAFileOpenedForReadingFails) {
    WriteFile(Path("ro.bin"), "data");
    CDataStream s;
    ASSERT_EQ(s.Open(Path("ro.bin").c_str(), false), 0u);
    EXPECT_EQ(s.Write("x", 1), 5u);
    EXPECT_EQ(ReadFile(Path("ro.bin")), "data");
}

TEST_F(DataStreamTest, ReadWithCountStopsAtTheEndAndRecovers) {
    WriteFile(Path("ten.bin"), "0123456789");
    CDataStream s;
    ASSERT_EQ(s.Open(Path("ten.bin").c_str(), false), 0u);
    char buffer[100];
    std::size_t count = 99;
    EXPECT_EQ(s.Read(buffer, 100, count), 0u);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(s.Read(buffer, 100, count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(s.Seek(2, 1), 0u);
    EXPECT_EQ(s.Read(buffer, 3, count), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(buffer, 3), "234");
}

TEST_F(DataStreamTest, ShortReadWithoutCountFailsAndStaysFailed) {
    WriteFile(Path("ten.bin"), "0123456789");
    CDataStream s;
    ASSERT_EQ(s.Open(Path("ten.bin").c_str(), false), 0u);
    char buffer[100];
    EXPECT_EQ(s.Read(buffer, 11), 5u);
    EXPECT_EQ(s.Read(buffer, 1), 5u);
    s.Close();
    ASSERT_EQ(s.Open(Path("ten.bin").c_str(), false), 0u);
    EXPECT_EQ(s.Read(buffer, 10), 0u);
}

TEST_F(DataStreamTest, SeekOriginsAndPositions) {
    WriteFile(Path("ten.bin"), "0123456789");
    CDataStream s;
    ASSERT_EQ(s.Open(Path("ten.bin").c_str(), false), 0u);
    std::uint64_t position = 99;
    EXPECT_EQ(s.Seek(1, 3), 22u);
    EXPECT_EQ(s.Seek(1, -1), 22u);
    EXPECT_EQ(s.Seek(4, 1), 0u);
    EXPECT_EQ(s.GetPosition(position), 0u);
    EXPECT_EQ(position, 4u);
    // From the current position, once.
    EXPECT_EQ(s.Seek(3, 0), 0u);
    EXPECT_EQ(s.GetPosition(position), 0u);
    EXPECT_EQ(position, 7u);
    EXPECT_EQ(s.Seek(-2, 2), 0u);
    EXPECT_EQ(s.GetPosition(position), 0u);
    EXPECT_EQ(position, 8u);
}

TEST_F(DataStreamTest, GetSizeLeavesThePositionWhereItWas) {
    WriteFile(Path("ten.bin"), "0123456789");
    CDataStream s;
    ASSERT_EQ(s.Open(Path("ten.bin").c_str(), false), 0u);
    ASSERT_EQ(s.Seek(3, 1), 0u);
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    EXPECT_EQ(s.GetSize(size), 0u);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(s.GetPosition(position), 0u);
    EXPECT_EQ(position, 3u);
    char c = 0;
    EXPECT_EQ(s.Read(&c, 1), 0u);
    EXPECT_EQ(c, '3');
}

TEST_F(DataStreamTest, DestructionFlushesWrittenData) {
    {
        CDataStream s;
        ASSERT_EQ(s.Open(Path("flush.bin").c_str(), true), 0u);
        ASSERT_EQ(s.Write("pending", 7), 0u);
    }
    EXPECT_EQ(ReadFile(Path("flush.bin")), "pending");
}

}  // namespace
