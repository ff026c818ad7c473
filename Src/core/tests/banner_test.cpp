// The settings banner at the head of every log file and after each settings
// change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/host/directories.h"
#include "core/logging/logger.h"
#include "core/settings/fileutils.h"
#include "core/settings/globals.h"
#include "globals_test_support.h"
#include "log_capture.h"
#include "os_release.h"
#include "temp_folder.h"

namespace {

using globals_test::GlobalsTest;
using ywCore::logger;
using zvtest::TakeLog;

class BannerTest : public GlobalsTest {
protected:
    void SetUp() override {
        GlobalsTest::SetUp();
        logger::instance()->initialize(0, 0x1F, 0, 0, m_folder.str("banner").c_str());
        logger::instance()->set_log_callback(&zvtest::LogSink, false);
        zvtest::ClearLog();
    }

    static void SetZone(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

    // The rows of the one banner written since the last call; fails when
    // there is not exactly one.
    static std::vector<std::string> BannerRows(std::uint64_t* level = nullptr) {
        std::vector<std::string> rows;
        int banners = 0;
        for (const auto& line : TakeLog()) {
            if (line.full.rfind("ZV Logger initialized from ", 0) != 0) continue;
            ++banners;
            if (level) *level = line.level;
            std::string::size_type start = 0, end;
            while ((end = line.full.find("\r\n", start)) != std::string::npos) {
                rows.push_back(line.full.substr(start, end - start));
                start = end + 2;
            }
            EXPECT_EQ(start, line.full.size()) << "every row ends with CR LF";
        }
        EXPECT_EQ(banners, 1);
        return rows;
    }

    zvtest::TempFolder m_folder;
};

TEST_F(BannerTest, RowsStateTheSettingsAndTheHostFacts) {
    SetZone("ABC-1:30");
    logger::instance()->add_exclude_filter("nothing-matches-this");
    zvtest::ClearLog();
    logger::instance()->initialize(0, 0x1C, 0, 0, m_folder.str("banner").c_str());
    std::uint64_t level = 0;
    const auto rows = BannerRows(&level);
    // Written at the most verbose level of the mask: settings, no failure.
    EXPECT_EQ(level, 0x4u);

    const std::vector<std::string> expected = {
        "ZV Logger initialized from parameters (initialize) with the following settings:",
        "\t\t\t[ Enable ] = 1",
        "\t\t\t[ Level ] = 28 (normal)(warning)(error)",
        "\t\t\t[ Options ] = 0x0 (log only to debugger/console)",
        "\t\t\t[ MaxFileSizeInMB ] = 15",
        "\t\t\t[ MaxFilesPerProcess ] = 10",
        "\t\t\t[ IncludeFilter ] = 0 string filters",
        "\t\t\t[ ExcludeFilter ] = 1 string filters",
        "\t\t\t[ PID ] = " + std::to_string(::getpid()) +
            " (x64), Number of available processors [8]",
        "\t\t\t[ COMPUTER ] = " + ywCore::GetComputerName(false),
        "\t\t\t[ USER ] = " + ywCore::GetUserName(),
        "UTC TIME",
        "\t\t\t[ LINUX ] = [6.1.0.55], [" + zvtest::BuildMachineDistro() +
            "], AGENTCPU [x64], OS_PROCESSOR_ARCHITECTURE [x64]",
        "\t\t\t[ OS ] = [Linux], CPU [x86_64], [6.1.0.55], [#1 SMP PREEMPT test]",
        "\t\t\t[ App Version ] = 2023.4.0.1193 [" + zv::directories::GetProgramPath() + "]",
    };
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (expected[i] == "UTC TIME") {
            EXPECT_TRUE(std::regex_match(
                rows[i], std::regex("\t\t\t\\[ UTC TIME \\] = "
                                    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}, "
                                    "offset \\[-90\\], time zone \\[ABC\\]")))
                << rows[i];
        } else {
            EXPECT_EQ(rows[i], expected[i]) << "row " << i + 1;
        }
    }
}

// A logger that no set-up has connected to the process settings (a test, a
// tool that only logs) writes its own rows and gathers no host facts.
TEST_F(BannerTest, UnconnectedLoggerWritesOnlyItsOwnRows) {
    logger::set_settings_hooks(nullptr);
    ywCore::globals::destroy();
    host.computerNameCalls = 0;
    zvtest::ClearLog();
    logger::instance()->initialize(0, 0x1C, 0, 0, m_folder.str("banner").c_str());
    const auto rows = BannerRows();
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[7], "\t\t\t[ ExcludeFilter ] = 0 string filters");
    EXPECT_EQ(host.computerNameCalls, 0);

    ywCore::ConnectLoggerToSettings();
    logger::instance()->initialize(0, 0x1C, 0, 0, m_folder.str("banner").c_str());
    EXPECT_EQ(BannerRows().size(), 15u);
    EXPECT_EQ(host.computerNameCalls, 1);
}

TEST_F(BannerTest, OptionsRowNamesOutputsWriteThroughAndUniqueNames) {
    const struct {
        std::uint64_t options;
        const char* row;
    } cases[] = {
        {0x10001, "0x10001 (log to file only) [file Write-through mode is enabled]"},
        {0x1, "0x1 (log to file only) [file Write-through mode is NOT enabled]"},
        {0x3, "0x3 (log to file and debugger/console) [file Write-through mode is NOT enabled]"},
        {0x10007,
         "0x10007 (log to file and debugger/console) [file Write-through mode is enabled] [use "
         "process unique filenames]"},
        {0x2, "0x2 (log only to debugger/console)"},
        {0x10006, "0x10006 (log only to debugger/console) [use process unique filenames]"},
        {0x0, "0x0 (log only to debugger/console)"},
    };
    for (const auto& c : cases) {
        logger::instance()->set_log_options(c.options);
        const auto rows = BannerRows();
        ASSERT_GE(rows.size(), 4u);
        EXPECT_EQ(rows[0],
                  "ZV Logger initialized from property change [set_log_options] with the "
                  "following settings:");
        EXPECT_EQ(rows[3], std::string("\t\t\t[ Options ] = ") + c.row);
    }
}

TEST_F(BannerTest, LevelRowListsEveryLevelOfTheMask) {
    const struct {
        std::uint64_t mask;
        const char* row;
    } cases[] = {
        {0x1C, "28 (normal)(warning)(error)"},
        {0x3, "3 (verbose)(debug)"},
        {0x1D, "29 (verbose)(normal)(warning)(error)"},
        {0x4, "4 (normal)"},
        {0x10, "16 (error)"},
    };
    for (const auto& c : cases) {
        logger::instance()->set_log_levels(c.mask);
        const auto rows = BannerRows();
        ASSERT_GE(rows.size(), 3u);
        EXPECT_EQ(rows[2], std::string("\t\t\t[ Level ] = ") + c.row);
    }
}

TEST_F(BannerTest, TimeRowGivesMinutesOfUtcMinusLocalTime) {
    const struct {
        const char* zone;
        const char* suffix;
    } cases[] = {
        {"ABC-1:30", ", offset [-90], time zone [ABC]"},
        {"EST5", ", offset [300], time zone [EST]"},
        {"IST-5:30", ", offset [-330], time zone [IST]"},
        {"UTC0", ", offset [0], time zone [UTC]"},
    };
    std::uint64_t mask = 0x1F;
    for (const auto& c : cases) {
        SetZone(c.zone);
        mask = mask == 0x1F ? 0x1D : 0x1F;
        logger::instance()->set_log_levels(mask);
        const auto rows = BannerRows();
        ASSERT_GE(rows.size(), 12u);
        const std::string& row = rows[11];
        ASSERT_GE(row.size(), std::string(c.suffix).size());
        EXPECT_EQ(row.substr(row.size() - std::string(c.suffix).size()), c.suffix) << row;
    }
}

TEST_F(BannerTest, PropertiesTheGlobalsLackLeaveEmptyBrackets) {
    host.unameError = EFAULT;
    ywCore::globals::destroy();
    logger::instance()->set_log_levels(0x1D);
    const auto rows = BannerRows();
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[8], "\t\t\t[ PID ] = " + std::to_string(::getpid()) +
                           " (), Number of available processors [8]");
    EXPECT_EQ(rows[12], "\t\t\t[  ] = [], [], AGENTCPU [], OS_PROCESSOR_ARCHITECTURE [x64]");
    EXPECT_EQ(rows[13], "\t\t\t[ OS ] = [], CPU [], [], []");
}

// A banner triggered while a banner is being written (here from the sink)
// writes a notice to the console instead of a second banner.
std::atomic<int> g_nested{0};
void NestingSink(const char* text, std::uint64_t level, bool formatted) {
    zvtest::LogSink(text, level, formatted);
    if (g_nested == 0 && std::string(text).rfind("ZV Logger initialized", 0) == 0) {
        ++g_nested;
        logger::instance()->set_max_filesize(3);
    }
}

TEST_F(BannerTest, NestedBannerIsRefusedWithANotice) {
    ywCore::DebugConsole::instance()->SetEnabled(true);
    logger::instance()->set_log_callback(&NestingSink, false);
    std::ostringstream console;
    std::streambuf* saved = std::cout.rdbuf(console.rdbuf());
    logger::instance()->set_log_levels(0x1D);
    std::cout.rdbuf(saved);
    ywCore::DebugConsole::instance()->SetEnabled(false);

    EXPECT_EQ(g_nested.load(), 1);
    EXPECT_EQ(BannerRows().size(), 15u);
    EXPECT_NE(console.str().find("Reentrance detected in logger::log_logsettings\r\n"),
              std::string::npos);
    EXPECT_EQ(logger::instance()->get_max_filesize(), 3);
}

}  // namespace
