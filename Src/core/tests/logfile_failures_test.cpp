// The logger's files when the system refuses them: no descriptor left for a
// new file, and a file size limit that makes writes fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "console_capture.h"
#include "core/logging/logger.h"
#include "free_descriptors.h"
#include "logger_test_support.h"
#include "temp_folder.h"

namespace fs = boost::filesystem;

namespace {

using logger_test::LoggerTest;
using ywCore::logger;
using zvtest::ConsoleCapture;
using zvtest::ReadFile;
using zvtest::TempFolder;

// Every open fails with EMFILE while the object lives: the soft limit of
// descriptors is lowered to the lowest free one.
class NoNewDescriptors {
public:
    NoNewDescriptors() {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &m_saved), 0);
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(lowest, 0);
        ::close(lowest);
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowest);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    NoNewDescriptors(const NoNewDescriptors&) = delete;
    NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

private:
    rlimit m_saved{};
};

// Writes past the given file size fail with EFBIG while the object lives
// (the signal the kernel would send for them is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &m_saved_action), 0);
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_saved), 0);
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        ::sigaction(SIGXFSZ, &m_saved_action, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    struct sigaction m_saved_action {};
};

class LogFileFailureTest : public LoggerTest {
protected:
    TempFolder folder;

    std::string Name(const char* index) {
        return folder.str("agent." + std::to_string(Log()->get_process_id()) + "." + index +
                          ".log.txt");
    }

    // Logging to files of 1 MB under folder/agent.
    void Start(std::int32_t max_files) {
        Log()->initialize(logger::option_file, logger::info, 1, max_files,
                          folder.str("agent").c_str());
    }

    // A line that fills a file by itself: the file is closed after it.
    void LogBig(char marker) {
        const std::string text(1024 * 1024 + 1, marker);
        Log()->log_message(logger::info, text.c_str(), false);
    }

    static bool Holds(const std::string& path, char marker) {
        return ReadFile(path).find(std::string(1000, marker)) != std::string::npos;
    }

    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (fs::directory_iterator it(folder.path()), end; it != end; ++it) {
            names.push_back(it->path().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::size_t Count(const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (auto pos = text.find(part); pos != std::string::npos;
             pos = text.find(part, pos + part.size())) {
            ++count;
        }
        return count;
    }
};

// Lines logged while no file can be opened are reported, and the older files
// are shifted once: none of them is deleted.
TEST_F(LogFileFailureTest, LinesWhileNoFileCanBeOpenedCostNoOlderFile) {
    SKIP_WITHOUT_FREE_DESCRIPTORS();
    Start(4);
    for (char marker : {'A', 'B', 'C'}) LogBig(marker);  // 1 = C, 2 = B, 3 = A
    std::string out;
    {
        NoNewDescriptors no_descriptors;
        ConsoleCapture console;
        for (int i = 0; i < 3; ++i) Log()->log_message(logger::info, "lost line", false);
        out = console.Text();
    }
    EXPECT_EQ(Count(out,
                    "Unexpected exception caught in logger::write - unable to create new "
                    "log file\r\n"),
              3u)
        << out;
    EXPECT_EQ(Files(), (std::vector<std::string>{Name("0002"), Name("0003"), Name("0004")}));
    EXPECT_TRUE(Holds(Name("0002"), 'C'));
    EXPECT_TRUE(Holds(Name("0003"), 'B'));
    EXPECT_TRUE(Holds(Name("0004"), 'A'));
}

// After an opening that failed, the next file is number 1 again and the
// rotation keeps the maximum number of files, the newest ones.
TEST_F(LogFileFailureTest, AfterAFailedOpeningTheMaximumIsKept) {
    SKIP_WITHOUT_FREE_DESCRIPTORS();
    Start(3);
    LogBig('A');
    {
        NoNewDescriptors no_descriptors;
        Log()->log_message(logger::info, "lost line", false);
    }
    for (char marker : {'B', 'C', 'D'}) LogBig(marker);
    EXPECT_EQ(Files(), (std::vector<std::string>{Name("0001"), Name("0002"), Name("0003")}));
    EXPECT_TRUE(Holds(Name("0001"), 'D'));
    EXPECT_TRUE(Holds(Name("0002"), 'C'));
    EXPECT_TRUE(Holds(Name("0003"), 'B'));
}

// A failed write is reported like any failure of a line, and the next line
// goes to a new file. Without this the file stays broken and every later
// line is lost.
TEST_F(LogFileFailureTest, FailedWriteIsReportedAndNextLineOpensNewFile) {
    Start(3);
    const std::string text(1000, 'x');
    const std::string report =
        "Unexpected exception caught in logger::write - Unable to write "
        "to file in CLogStream, filename [" +
        Name("0001") + "], error [File too large]\r\n";
    {
        FileSizeLimit limit(200000);
        ConsoleCapture console;
        for (int i = 0; i < 1000 && console.Text().find(report) == std::string::npos; ++i) {
            Log()->log_message(logger::info, text.c_str(), false);
        }
        ASSERT_NE(console.Text().find(report), std::string::npos) << console.Text();
        Log()->log_message(logger::info, "after the failed write", false);
        Log()->flush();
        EXPECT_EQ(Count(console.Text(), "Unexpected exception"), 1u) << console.Text();
    }
    EXPECT_EQ(Log()->get_current_logfile(), Name("0001"));
    EXPECT_NE(ReadFile(Name("0001")).find("[INFO] after the failed write\r\n"), std::string::npos);
    EXPECT_LE(fs::file_size(Name("0002")), 200000u);  // the failed file

    // Each line is written out as it is logged, so a full disk fails the
    // line itself and nothing is left pending for a later flush.
    {
        FileSizeLimit limit(1);
        ConsoleCapture console;
        EXPECT_NO_THROW(Log()->log_message(logger::info, "meets the full disk", false));
        EXPECT_NO_THROW(Log()->flush());
        EXPECT_NE(console.Text().find(report), std::string::npos) << console.Text();
        EXPECT_EQ(Count(console.Text(), "Unexpected exception"), 1u) << console.Text();
    }
    Log()->log_message(logger::info, "after the second failure", false);
    EXPECT_NE(ReadFile(Name("0001")).find("[INFO] after the second failure\r\n"),
              std::string::npos);
    EXPECT_NE(ReadFile(Name("0002")).find("after the failed write"), std::string::npos);
}

// A disk that stays full fails every line. A file that could not take even
// one line holds nothing worth keeping: it is dropped, so the next line
// tries the same number again instead of shifting the older files, and the
// files that tell what happened before the disk filled survive.
TEST_F(LogFileFailureTest, LinesOnAFullDiskCostNoOlderFile) {
    Start(3);
    for (char marker : {'A', 'B'}) LogBig(marker);
    // 1 = this line, 2 = B, 3 = A; the first lost line fails this file, which
    // the next opening shifts once: A makes room.
    Log()->log_message(logger::info, "before the disk filled", false);
    {
        FileSizeLimit limit(1);
        ConsoleCapture console;
        for (int i = 0; i < 6; ++i) Log()->log_message(logger::info, "lost line", false);
        // Each lost line is reported (with the banner of each file tried).
        EXPECT_GE(Count(console.Text(), "Unexpected exception caught in logger::write"), 6u)
            << console.Text();
    }
    Log()->log_message(logger::info, "after the disk has room", false);
    EXPECT_EQ(Files(), (std::vector<std::string>{Name("0001"), Name("0002"), Name("0003")}));
    EXPECT_NE(ReadFile(Name("0001")).find("[INFO] after the disk has room\r\n"),
              std::string::npos);
    EXPECT_NE(ReadFile(Name("0002")).find("before the disk filled"), std::string::npos);
    EXPECT_TRUE(Holds(Name("0003"), 'B'));
}

}  // namespace
