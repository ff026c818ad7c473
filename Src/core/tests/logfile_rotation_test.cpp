// Log file names, first bytes, size limit, rotation and clean-up of old files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/logger.h"
#include "log_capture.h"
#include "logger_test_support.h"
#include "temp_folder.h"

namespace fs = boost::filesystem;

namespace {

using logger_test::LoggerTest;
using ywCore::logger;
using zvtest::ReadFile;
using zvtest::TempFolder;
using zvtest::WriteFile;

const std::string kRotationBom = "\xEF\xBB\xBF";
const std::regex kLineRegex(
    R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} PID: +\d+ TID: +\d+ \[(ERROR|WARN|INFO|VERB|UNKNOWN)\] )");
// Larger than 1 MB: every such line fills a file of the smallest size limit.
const std::size_t kBigLine = 1024 * 1024 + 1;

// The names of the regular files in a folder, sorted.
std::vector<std::string> FileNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void SetModificationTime(const std::string& path, time_t seconds, long nanoseconds = 0) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = seconds;
    times[0].tv_nsec = times[1].tv_nsec = nanoseconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class LogFileTest : public LoggerTest {
protected:
    TempFolder folder;

    std::string Base(const std::string& name = "agent") { return folder.str(name); }

    // Logging to a file under folder/name, at info.
    void Start(std::uint64_t options, std::int32_t max_files, const std::string& name = "agent") {
        Log()->initialize(logger::option_file | options, 0x4, 1, max_files, Base(name).c_str());
    }

    void LogBig(char marker) {
        std::string text(kBigLine, marker);
        Log()->log_message(logger::info, text.c_str(), false);
    }
};

TEST_F(LogFileTest, FirstFileStartsWithBomAndBanner) {
    Start(0, 10);
    Log()->log_message(logger::info, "first line", false);
    Log()->flush();
    const std::string file = Base() + "." + logger_test::LoggerPid() + ".0001.log.txt";
    EXPECT_EQ(Log()->get_current_logfile(), file);
    const std::string content = ReadFile(file);
    ASSERT_EQ(content.substr(0, 3), kRotationBom);
    // The banner opened the file, so it is the only banner; the line follows
    // it and ends the file.
    const std::string prefix =
        R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} PID: +\d+ TID: +\d+ \[INFO\] )";
    const std::regex banner_start(prefix +
                                  "ZV Logger initialized from parameters \\(initialize\\) with "
                                  "the following settings:\r\n");
    const std::string after_bom = content.substr(3);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(after_bom, match, banner_start)) << content;
    EXPECT_EQ(match.position(0), 0);
    const auto banner_end = after_bom.find("\r\n\r\n");
    ASSERT_NE(banner_end, std::string::npos);
    EXPECT_TRUE(
        std::regex_match(after_bom.substr(banner_end + 4), std::regex(prefix + "first line\r\n")))
        << content;
    EXPECT_EQ(content.find("ZV Logger initialized"), content.rfind("ZV Logger initialized"));
}

TEST_F(LogFileTest, FileOpenedByOrdinaryLineGetsOpenBanner) {
    Start(0, 10);
    Log()->set_enabled(false);  // closes the file
    Log()->set_enabled(true);   // banner at info: opens a new file
    Log()->set_log_options(logger::option_file | logger::option_write_through);  // closes
    Log()->log_message(logger::warning, "after reopen", false);
    Log()->flush();
    const std::string content = ReadFile(Log()->get_current_logfile());
    ASSERT_EQ(content.substr(0, 3), kRotationBom);
    const auto banner = content.find(
        "[INFO] ZV Logger initialized from open log file with the "
        "following settings:\r\n");
    const auto line = content.find("[WARN] after reopen\r\n");
    ASSERT_NE(banner, std::string::npos) << content;
    ASSERT_NE(line, std::string::npos) << content;
    EXPECT_LT(banner, line);
}

TEST_F(LogFileTest, EachLineIsInTheFileOnceItIsLogged) {
    Start(0, 10);
    const std::string file = Log()->get_current_logfile();
    for (const auto level : {logger::info, logger::error}) {
        const std::string text = "line at level " + std::to_string(level);
        Log()->log_message(level, text.c_str(), false);
        EXPECT_NE(ReadFile(file).find(text + "\r\n"), std::string::npos) << text;
    }
    Log()->log_message(logger::info, "last line", false);
    logger::destroy();
    EXPECT_NE(ReadFile(file).find("last line"), std::string::npos);
}

TEST_F(LogFileTest, FileIsClosedAfterLineThatCrossesTheLimit) {
    Start(0, 10);  // 1 MB
    // Ten lines and the banner stay below 1048576 bytes, the eleventh
    // crosses the limit.
    const std::string text(100000, 'x');
    for (int i = 0; i < 11; ++i) Log()->log_message(logger::info, text.c_str(), false);
    Log()->log_message(logger::info, "marker", false);
    Log()->flush();
    // The first file was shifted to 0002 when the marker opened a new one.
    const std::string closed = ReadFile(Base() + "." + logger_test::LoggerPid() + ".0002.log.txt");
    const std::string current = ReadFile(Base() + "." + logger_test::LoggerPid() + ".0001.log.txt");
    const std::string line_end = text + "\r\n";
    ASSERT_GT(closed.size(), 1048576u);
    EXPECT_EQ(closed.substr(closed.size() - line_end.size()), line_end);
    const auto last_line_start = closed.rfind("\r\n", closed.size() - 3) + 2;
    EXPECT_LE(last_line_start, 1048576u);
    EXPECT_EQ(current.find(text), std::string::npos);
    EXPECT_NE(current.find("[INFO] marker\r\n"), std::string::npos);
}

TEST_F(LogFileTest, RotationShiftsFilesAndKeepsAtMostMaxFiles) {
    Start(0, 3);
    const std::string prefix = Base() + "." + logger_test::LoggerPid() + ".";
    for (char marker : {'A', 'B', 'C', 'D'}) LogBig(marker);
    Log()->flush();
    EXPECT_EQ(FileNames(folder.path()),
              (std::vector<std::string>{"agent." + logger_test::LoggerPid() + ".0001.log.txt",
                                        "agent." + logger_test::LoggerPid() + ".0002.log.txt",
                                        "agent." + logger_test::LoggerPid() + ".0003.log.txt"}));
    // The current file has the lowest number; at the third shift the file
    // numbered 3 (A) was deleted before B took its number.
    const struct {
        const char* index;
        char marker;
    } expected[] = {{"0001", 'D'}, {"0002", 'C'}, {"0003", 'B'}};
    for (const auto& e : expected) {
        const std::string content = ReadFile(prefix + e.index + ".log.txt");
        EXPECT_EQ(content.substr(0, 3), kRotationBom);
        EXPECT_NE(content.find(std::string(1000, e.marker)), std::string::npos) << e.index;
    }
    EXPECT_EQ(Log()->get_current_logfile(), prefix + "0001.log.txt");
}

TEST_F(LogFileTest, UniqueNamesTakeNextIndexAndDeleteOldest) {
    Start(logger::option_unique_names, 3);
    const std::regex name_regex("agent\\.(\\d+)\\." + logger_test::LoggerPid() +
                                "\\.(\\d{4})\\.log\\.txt");
    std::vector<std::string> created;
    time_t past = std::time(nullptr) - 100;
    for (char marker : {'A', 'B', 'C', 'D', 'E'}) {
        LogBig(marker);
        created.push_back(Log()->get_current_logfile());
        // Give every closed file a distinct, older time.
        SetModificationTime(created.back(), past++);
    }
    Log()->flush();
    const auto names = FileNames(folder.path());
    ASSERT_EQ(names.size(), 3u);
    std::string ms;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(names[i], match, name_regex)) << names[i];
        // One monotonic time for the whole process base name.
        if (i == 0) ms = match[1];
        EXPECT_EQ(match[1], ms);
        EXPECT_EQ(match[2], std::string("000") + std::to_string(3 + i)) << names[i];
    }
    // No file changed its name: C, D and E are where they were written.
    EXPECT_NE(ReadFile(created[2]).find(std::string(1000, 'C')), std::string::npos);
    EXPECT_NE(ReadFile(created[4]).find(std::string(1000, 'E')), std::string::npos);
}

TEST_F(LogFileTest, UniqueNamesSkipNamesThatAreTaken) {
    Start(logger::option_unique_names, 10);  // the banner opened number 1
    const std::string base = Log()->get_process_base_filename();
    // The next numbers are taken by a file and by a folder.
    WriteFile(base + ".0002.log.txt", "someone else");
    fs::create_directory(base + ".0003.log.txt");
    LogBig('A');  // fills number 1
    Log()->log_message(logger::info, "next file", false);
    Log()->flush();
    EXPECT_EQ(Log()->get_current_logfile(), base + ".0004.log.txt");
    EXPECT_EQ(ReadFile(base + ".0002.log.txt"), "someone else");
    EXPECT_NE(ReadFile(base + ".0004.log.txt").find("next file"), std::string::npos);
}

TEST_F(LogFileTest, OtherProcessesFilesCountTowardsTheLimit) {
    const std::string other = "my.agent.999.";
    const time_t now = std::time(nullptr);
    const struct {
        std::string name;
        time_t age;
    } existing[] = {
        {other + "0001.log.txt", 10},
        {other + "0002.log.txt", 20},
        {other + "0003.log.txt", 30},
        // The same letters with the point taken as "any character": a file of
        // a different program, never deleted.
        {"myXagent.999.0001.log.txt", 40},
        {"my.agent.notes.txt", 50},
    };
    for (const auto& e : existing) {
        WriteFile(folder.str(e.name), "old");
        SetModificationTime(folder.str(e.name), now - e.age);
    }
    Start(0, 3, "my.agent");
    Log()->flush();
    EXPECT_EQ(FileNames(folder.path()),
              (std::vector<std::string>{"my.agent." + logger_test::LoggerPid() + ".0001.log.txt",
                                        other + "0001.log.txt", other + "0002.log.txt",
                                        "my.agent.notes.txt", "myXagent.999.0001.log.txt"}));
}

TEST_F(LogFileTest, HistoryPatternIgnoresLetterCase) {
    const time_t now = std::time(nullptr);
    WriteFile(folder.str("AGENT.77.0001.LOG.TXT"), "old");
    SetModificationTime(folder.str("AGENT.77.0001.LOG.TXT"), now - 10);
    Start(0, 1);
    Log()->flush();
    EXPECT_EQ(FileNames(folder.path()),
              (std::vector<std::string>{"agent." + logger_test::LoggerPid() + ".0001.log.txt"}));
}

TEST_F(LogFileTest, OldestDeletedFirstWithinOneSecond) {
    const time_t second = std::time(nullptr) - 5;
    // Written in the same second: the nanoseconds decide which is older.
    WriteFile(folder.str("agent.5.0001.log.txt"), "newer");
    WriteFile(folder.str("agent.6.0001.log.txt"), "older");
    SetModificationTime(folder.str("agent.5.0001.log.txt"), second, 900000000);
    SetModificationTime(folder.str("agent.6.0001.log.txt"), second, 100000000);
    Start(0, 2);
    Log()->flush();
    EXPECT_TRUE(fs::exists(folder.str("agent.5.0001.log.txt")));
    EXPECT_FALSE(fs::exists(folder.str("agent.6.0001.log.txt")));
}

TEST_F(LogFileTest, StuckNameAtTheMaximumIsLeftAloneAndLoggingGoesOn) {
    // Numbers 1 and 2 are taken by this process id's files, number 3 by a
    // folder with something in it, which no rotation can free: it is left
    // alone, the oldest file below it makes room, and one warning names it.
    const std::string prefix = Base() + "." + logger_test::LoggerPid() + ".";
    WriteFile(prefix + "0001.log.txt", "old one");
    WriteFile(prefix + "0002.log.txt", "old two");
    fs::create_directories(prefix + "0003.log.txt");
    WriteFile(prefix + "0003.log.txt/inside", "kept");
    Start(0, 3);
    Log()->log_message(logger::info, "new line", false);
    Log()->flush();
    EXPECT_EQ(Log()->get_current_logfile(), prefix + "0001.log.txt");
    const std::string current = ReadFile(prefix + "0001.log.txt");
    EXPECT_NE(current.find("[INFO] new line\r\n"), std::string::npos) << current;
    const std::string warning = " - log file name [" + prefix +
                                "0003.log.txt] is taken by an entry that cannot be moved or "
                                "deleted; it is left alone and the log files rotate without it\r\n";
    const auto at = current.find(warning);
    ASSERT_NE(at, std::string::npos) << current;
    EXPECT_EQ(current.rfind(warning), at);
    // The file still starts with its banner.
    EXPECT_LT(current.find("ZV Logger initialized"), at);
    EXPECT_NE(current.rfind("[WARN] ", at), std::string::npos);
    EXPECT_EQ(ReadFile(prefix + "0002.log.txt"), "old one");
    EXPECT_EQ(ReadFile(prefix + "0003.log.txt/inside"), "kept");
    EXPECT_FALSE(fs::exists(prefix + "0004.log.txt"));

    // The next file: the file just closed moves up, the folder stays, and
    // the warning is not repeated.
    LogBig('A');
    Log()->log_message(logger::info, "next file", false);
    Log()->flush();
    const std::string next = ReadFile(prefix + "0001.log.txt");
    EXPECT_NE(next.find("[INFO] next file\r\n"), std::string::npos);
    EXPECT_EQ(next.find("is taken by an entry"), std::string::npos);
    EXPECT_NE(ReadFile(prefix + "0002.log.txt").find("[INFO] new line\r\n"), std::string::npos);
    EXPECT_EQ(ReadFile(prefix + "0003.log.txt/inside"), "kept");
    EXPECT_EQ(FileNames(folder.path()).size(), 3u);
}

TEST_F(LogFileTest, MissingFoldersAreCreated) {
    Start(0, 10, "sub/deeper/agent");
    Log()->flush();
    EXPECT_TRUE(
        fs::exists(folder.str("sub/deeper/agent." + logger_test::LoggerPid() + ".0001.log.txt")));
}

TEST_F(LogFileTest, FolderThatCannotBeCreatedIsReportedForEveryLine) {
    WriteFile(folder.str("plainfile"), "x");
    ywCore::DebugConsole::instance()->SetEnabled(true);
    Log()->set_log_callback(&zvtest::LogSink, false);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    Start(0, 2, "plainfile/agent");
    zvtest::ClearLog();
    Log()->log_message(logger::info, "one", false);
    Log()->log_message(logger::info, "two", false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Failed to create directories [" + folder.str("plainfile") + "] error ["),
              0u)
        << err;
    const std::string report =
        "Unexpected exception caught in logger::write - unable to create new log file\r\n";
    std::size_t count = 0;
    for (auto pos = out.find(report); pos != std::string::npos; pos = out.find(report, pos + 1)) {
        ++count;
    }
    // The banner of initialize and the two lines.
    EXPECT_EQ(count, 3u) << out;
    // Outputs after the file are skipped for those lines.
    EXPECT_TRUE(zvtest::TakeLog().empty());
}

TEST_F(LogFileTest, LinesOfManyThreadsStayWhole) {
    Start(0, 10);
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string text =
                "thread " + std::to_string(t) + " " + std::string(200, 'a' + t);
            for (int i = 0; i < kLines; ++i) {
                logger::instance()->log_message(logger::info, text.c_str(), false);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    Log()->flush();
    const std::string content = ReadFile(Log()->get_current_logfile());
    const std::regex line_regex(
        R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} PID: +\d+ TID: +\d+ \[INFO\] thread (\d) ([a-d]{200})\r)");
    int counts[kThreads] = {};
    std::size_t start = content.find("\r\n\r\n") + 4;  // after the banner
    while (start < content.size()) {
        const auto end = content.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = content.substr(start, end - start);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, line_regex)) << line;
        const int t = std::stoi(match[1]);
        EXPECT_EQ(match[2], std::string(200, static_cast<char>('a' + t)));
        ++counts[t];
        start = end + 1;
    }
    for (int count : counts) EXPECT_EQ(count, kLines);
}

TEST_F(LogFileTest, NoFileWithoutFileOption) {
    Log()->initialize(0, 0x4, 1, 3, Base().c_str());
    Log()->log_message(logger::error, "not in a file", false);
    Log()->flush();
    EXPECT_TRUE(FileNames(folder.path()).empty());
    EXPECT_EQ(Log()->get_current_logfile(), "");
}

}  // namespace
