// Base names: defaults, process-unique names, the program path, and names
// given by configuration.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <regex>
#include <string>

#include "core/host/directories.h"
#include "core/logging/logger.h"
#include "core/setup/LoggerSetup.h"
#include "logger_test_support.h"
#include "temp_folder.h"

namespace fs = boost::filesystem;

namespace {

using logger_test::LoggerTest;
using ywCore::logger;
using zvtest::ReadFile;
using zvtest::TempFolder;

std::string ProgramName() {
    return fs::path(zv::directories::GetProgramPath()).filename().string();
}

TEST_F(LoggerTest, ProcessBaseNameForms) {
    const std::string program = zv::directories::GetProgramPath();
    const std::string default_base =
        (fs::path(zv::directories::GetProgramDirectory()) / ProgramName()).string();
    const struct {
        std::uint64_t options;
        const char* configured;
        std::string expected;  // a regular expression
    } cases[] = {
        {0, "/var/log/zv/agent", "/var/log/zv/agent\\." + logger_test::LoggerPid()},
        {0, "",
         std::regex_replace(default_base, std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&") + "\\." +
             logger_test::LoggerPid()},
        {logger::option_unique_names, "/var/log/zv/agent",
         "/var/log/zv/agent\\.\\d+\\." + logger_test::LoggerPid()},
        {logger::option_program_path, "/var/log/zv/agent",
         std::regex_replace(program, std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&") + "\\." +
             logger_test::LoggerPid()},
    };
    for (const auto& c : cases) {
        logger::destroy();
        Log()->initialize(c.options, 0x4, 0, 0, c.configured);
        EXPECT_EQ(Log()->get_base_filename(), c.configured);
        const std::string name = Log()->get_process_base_filename();
        EXPECT_TRUE(std::regex_match(name, std::regex(c.expected))) << name;
    }
}

TEST_F(LoggerTest, SaveBaseFilenameReportsPatternAndName) {
    ywCore::DebugConsole::instance()->SetEnabled(true);
    ::testing::internal::CaptureStdout();
    Log()->initialize("/logs/my.agent");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("logger::save_base_filename history pattern: "
                       "my\\.agent(\\.([0-9])+)*\\.([0-9])+\\.log\\.txt\r\n"
                       "logger::save_base_filename base name: /logs/my.agent." +
                       logger_test::LoggerPid() + "\r\n"),
              std::string::npos)
        << out;
}

TEST_F(LoggerTest, UniqueNamesTakeFreshMonotonicTimeWhenSwitchedOn) {
    TempFolder folder;
    const std::string base = folder.str("agent");
    Log()->initialize(logger::option_file, 0x4, 1, 10, base.c_str());
    Log()->log_message(logger::info, "plain", false);
    EXPECT_EQ(Log()->get_current_logfile(),
              base + "." + logger_test::LoggerPid() + ".0001.log.txt");

    Log()->set_log_options(logger::option_file | logger::option_unique_names);
    const std::string unique_base = Log()->get_process_base_filename();
    EXPECT_TRUE(
        std::regex_match(unique_base, std::regex(".*/agent\\.\\d+\\." + logger_test::LoggerPid())))
        << unique_base;
    Log()->log_message(logger::info, "unique", false);
    EXPECT_EQ(Log()->get_current_logfile(), unique_base + ".0001.log.txt");
    Log()->flush();
    EXPECT_NE(ReadFile(unique_base + ".0001.log.txt").find("unique"), std::string::npos);
    // The plain file was closed with its line in it.
    EXPECT_NE(ReadFile(base + "." + logger_test::LoggerPid() + ".0001.log.txt").find("plain"),
              std::string::npos);
}

class SetBaseFilenameTest : public LoggerTest {
protected:
    TempFolder folder;
    std::string configured;

    void SetUp() override {
        LoggerTest::SetUp();
        // Well-known variables in names are expanded once the logger is
        // connected to the process settings.
        ywCore::ConnectLoggerToSettings();
        configured = folder.str("logs/agent");
        Log()->initialize(logger::option_file, 0x4, 1, 10, configured.c_str());
    }
};

TEST_F(SetBaseFilenameTest, NamesFromConfiguration) {
    const std::string module_dir = zv::directories::GetProgramDirectory();
    const struct {
        std::string given;
        std::string expected;
    } cases[] = {
        // A bare file name goes next to the current log files.
        {"plugin", folder.str("logs/plugin")},
        // A folder keeps the configured file name.
        {folder.str("other/"), folder.str("other/agent")},
        // A full path is taken as it is; variables are expanded.
        {folder.str("x/y/z"), folder.str("x/y/z")},
        {"%MODULEPATH%/sub/agent", module_dir + "/sub/agent"},
    };
    for (const auto& c : cases) {
        Log()->set_base_filename(configured.c_str());
        Log()->set_base_filename(c.given.c_str());
        EXPECT_EQ(Log()->get_base_filename(), c.expected) << c.given;
        EXPECT_EQ(Log()->get_process_base_filename(), c.expected + "." + logger_test::LoggerPid())
            << c.given;
    }
}

TEST_F(SetBaseFilenameTest, SameNameInOtherCaseOrEmptyChangesNothing) {
    ywCore::DebugConsole::instance()->SetEnabled(true);
    std::string upper = configured;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ::testing::internal::CaptureStdout();
    Log()->set_base_filename(upper.c_str());
    Log()->set_base_filename("");
    Log()->set_base_filename(nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(Log()->get_base_filename(), configured);
}

TEST_F(SetBaseFilenameTest, NewNameClosesFileAndNextLineOpensUnderIt) {
    Log()->log_message(logger::info, "under the old name", false);
    const std::string old_file = Log()->get_current_logfile();
    ywCore::DebugConsole::instance()->SetEnabled(true);
    ::testing::internal::CaptureStdout();
    Log()->set_base_filename("renamed");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string renamed = folder.str("logs/renamed");
    EXPECT_EQ(out.find("logger::set_base_filename_impl - base log filename\r\n" + renamed + "\r\n"),
              0u)
        << out;
    // Closed: the old file holds its line without a flush.
    EXPECT_NE(ReadFile(old_file).find("under the old name"), std::string::npos);
    Log()->log_message(logger::info, "under the new name", false);
    EXPECT_EQ(Log()->get_current_logfile(),
              renamed + "." + logger_test::LoggerPid() + ".0001.log.txt");
}

}  // namespace
