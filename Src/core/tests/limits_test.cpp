// Descriptor and address-space limits, and the memory and descriptor counts
// of a process. Limit changes run in a forked child of the test process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process/ResourceLimits.h"
#include "fork_harness.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using fork_harness::Checks;
using fork_harness::RunInChild;
using ywCore::ResourceLimits;
using zvtest::LinesContaining;
using zvtest::StartLogCapture;
using zvtest::TempFolder;
using zvtest::WriteFile;

rlimit Limit(int resource) {
    rlimit limits{0, 0};
    ::getrlimit(resource, &limits);
    return limits;
}

// The address space in use, from the process status (bytes).
rlim_t AddressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            rlim_t kb = 0;
            status >> kb;
            return kb * 1024;
        }
    }
    return 0;
}

TEST(LimitsTest, FilesLimitFollowsTheRequestUpToTheHardLimit) {
    StartLogCapture();
    const auto outcome = RunInChild([] {
        Checks checks;
        const rlimit before = Limit(RLIMIT_NOFILE);
        auto result = ResourceLimits::SetFilesLimit(before.rlim_max + 1);
        checks.Check(result.first == 0 && result.second == before.rlim_max,
                     "above the hard limit: the hard limit");
        result = ResourceLimits::SetFilesLimit(512);
        checks.Check(result.first == 0 && result.second == 512, "a lower request lowers it");
        checks.Check(Limit(RLIMIT_NOFILE).rlim_max == before.rlim_max, "hard limit unchanged");
        checks.Check(!LinesContaining("], requested [512]").empty(), "request line");
        checks.Check(ResourceLimits::GetFilesLimit() == std::make_pair(0, std::uint64_t{512}),
                     "read back");
        return checks.Failures();
    });
    EXPECT_EQ(outcome.report, "");
}

TEST(LimitsTest, AddressSpaceLimitIsOnlyRaised) {
    StartLogCapture();
    const auto outcome = RunInChild([] {
        Checks checks;
        if (Limit(RLIMIT_AS).rlim_cur == RLIM_INFINITY) {
            const auto result = ResourceLimits::SetVMemLimit(1ULL << 30);
            checks.Check(result.first == 0 && result.second == RLIM_INFINITY,
                         "unlimited stays unlimited");
        }
        // Far above what the process uses, so that its allocations go on.
        const rlim_t soft = AddressSpaceInUse() * 2 + (1ULL << 32);
        const rlimit limits{soft, soft * 4};
        if (::setrlimit(RLIMIT_AS, &limits) != 0) return std::string("setrlimit failed");

        zvtest::ClearLog();
        for (const rlim_t required : {rlim_t{0}, soft - 1, soft}) {
            const auto result = ResourceLimits::SetVMemLimit(required);
            checks.Check(result.first == 0 && result.second == soft,
                         "not above the soft limit: unchanged");
        }
        checks.Check(LinesContaining("leaving process RLIMIT_AS limits unchanged.").size() == 3,
                     "unchanged lines");

        auto result = ResourceLimits::SetVMemLimit(soft + 4096);
        checks.Check(result.first == 0 && result.second == soft + 4096,
                     "raised to the requirement");
        result = ResourceLimits::SetVMemLimit(soft * 8);
        checks.Check(result.first == 0 && result.second == soft * 4, "capped by the hard limit");
        checks.Check(Limit(RLIMIT_AS).rlim_max == soft * 4, "hard limit unchanged");
        checks.Check(LinesContaining("RLIMIT_AS changed successfully").size() == 2, "change lines");
        return checks.Failures();
    });
    EXPECT_EQ(outcome.report, "");
}

TEST(LimitsTest, ProcessMemoryIsTheResidentSetInBytes) {
    const long page = ::sysconf(_SC_PAGESIZE);
    // The second: a process that reserves more than 2^31 pages of address space.
    for (const char* statm : {"1000 100 50 7 0 300 0\n", "40000000000 100 50 7 0 300 0\n"}) {
        SCOPED_TRACE(statm);
        TempFolder folder;
        WriteFile(folder.str("statm"), statm);
        StartLogCapture();
        // The pid text goes into the path unchanged: "/proc/../<folder>" is the
        // fixture folder.
        const std::string pidText = ".." + folder.str();

        EXPECT_EQ(ResourceLimits::GetProcessMemory(pidText), static_cast<std::size_t>(100 * page));
        EXPECT_EQ(LinesContaining("RES [" + std::to_string(100 * page / 1024) + "Kb], SHM [" +
                                  std::to_string(50 * page / 1024) + "Kb], PAGE_SIZE [" +
                                  std::to_string(page / 1024) + "Kb]")
                      .size(),
                  1u);
    }
    EXPECT_GT(ResourceLimits::GetProcessMemory(), 0u);
}

// The open descriptor of the process that refers to the path, other than
// the one given; -1 when there is none. Read from /proc only, without
// touching the descriptors: the reader thread opened them, and the kernel's
// ordering of the FIFO's opening is invisible to ThreadSanitizer.
int OtherDescriptorOf(const std::string& path, int other) {
    const auto wanted = boost::filesystem::canonical(path).string();
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        boost::system::error_code error;
        const auto target = boost::filesystem::read_symlink(entry.path(), error);
        if (fd != other && !error && target.string() == wanted) return fd;
    }
    return -1;
}

// The descriptor's flags as /proc/self/fdinfo shows them (octal); 0 when
// they cannot be read.
long DescriptorFlags(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (info >> key) {
        if (key == "flags:") {
            long flags = 0;
            info >> std::oct >> flags;
            return flags;
        }
    }
    return 0;
}

// A program started while the statistics file is read must not inherit it.
// A FIFO in the file's place keeps the read waiting until the test has
// looked at the reader's descriptor.
TEST(LimitsTest, StatisticsFileIsOpenedCloseOnExec) {
    TempFolder folder;
    const std::string fifo = folder.str("statm");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::size_t memory = 0;
    std::thread reader([&] { memory = ResourceLimits::GetProcessMemory(".." + folder.str()); });
    // Returns once the reader's open has reached the FIFO; the kernel wakes
    // this side before it installs the reader's descriptor, so the lookup
    // repeats until the descriptor shows (the reader then waits for data).
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(writer, 0);
    int fd = OtherDescriptorOf(fifo, writer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fd = OtherDescriptorOf(fifo, writer);
    }
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_NE(DescriptorFlags(fd) & O_CLOEXEC, 0);
    }

    const std::string numbers = "1000 100 50\n";
    if (writer >= 0) {
        EXPECT_EQ(::write(writer, numbers.data(), numbers.size()),
                  static_cast<ssize_t>(numbers.size()));
        ::close(writer);
    }
    reader.join();
    EXPECT_EQ(memory, static_cast<std::size_t>(100 * ::sysconf(_SC_PAGESIZE)));
}

TEST(LimitsTest, MissingProcessHasNoMemoryAndNoDescriptors) {
    StartLogCapture();
    EXPECT_EQ(ResourceLimits::GetProcessMemory(0x3FFFFFF0), 0u);
    EXPECT_EQ(LinesContaining("failed to open [/proc/1073741808/statm]").size(), 1u);
    EXPECT_EQ(ResourceLimits::GetProcessFdNum(0x3FFFFFF0), std::make_pair(9, std::uint64_t{0}));
}

TEST(LimitsTest, DescriptorCountFollowsOpenDescriptors) {
    StartLogCapture();
    const auto before = ResourceLimits::GetProcessFdNum();
    ASSERT_EQ(before.first, 0);
    std::vector<int> opened;
    for (int i = 0; i < 3; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(ResourceLimits::GetProcessFdNum(::getpid()), std::make_pair(0, before.second + 3));
    for (const int fd : opened) ::close(fd);
    EXPECT_FALSE(LinesContaining("file descriptor count [").empty());
}

}  // namespace
