// One call of the logger writes one line, whatever its text holds: control
// characters become "?", so that text from outside (a request target, a
// header, a peer's error text) can never start a line of its own in the log
// file, on the console or at the sink. The settings banner keeps its rows.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "log_capture.h"
#include "logger_test_support.h"
#include "temp_folder.h"

namespace {

using logger_test::LoggerTest;
using ywCore::logger;

struct OneLineCase {
    const char* name;
    std::string text;
    std::string logged;
};

const OneLineCase kOneLineCases[] = {
    {"start of heading", "a\x01z", "a?z"},
    {"bell", "a\az", "a?z"},
    {"backspace", "a\bz", "a?z"},
    {"tab stays", "a\tz", "a\tz"},
    {"line feed", "a\nz", "a?z"},
    {"vertical tab", "a\vz", "a?z"},
    {"form feed", "a\fz", "a?z"},
    {"carriage return", "a\rz", "a?z"},
    {"CR LF and a forged line", "a\r\n01/01/01 00:00:00.000 [INFO] z",
     "a??01/01/01 00:00:00.000 [INFO] z"},
    {"escape sequence", "a\x1b[2Jz", "a?[2Jz"},
    {"unit separator", "a\x1fz", "a?z"},
    {"delete", "a\x7fz", "a?z"},
    {"UTF-8 stays", "a\xc3\xa9\xe2\x80\xa8z", "a\xc3\xa9\xe2\x80\xa8z"},
    {"line end at the end is the line's own", "a z\r\n", "a z"},
    {"line ends at the end", "a z\n\r\n", "a z"},
    {"line end inside and at the end", "a\nz\n", "a?z"},
    {"a line end alone", "\n", ""},
};

TEST_F(LoggerTest, ControlCharactersOfTheTextBecomeQuestionMarksOnItsOneLine) {
    for (const bool formatted : {false, true}) {
        StartWithSink(0x1, formatted);
        for (const auto& c : kOneLineCases) {
            SCOPED_TRACE(std::string(c.name) + (formatted ? ", formatted" : ", bare"));
            Log()->watch_first_error();
            Log()->log_message(logger::error, c.text.c_str(), false);
            EXPECT_EQ(Log()->take_first_error(), c.logged);
            const auto lines = zvtest::TakeLog();
            ASSERT_EQ(lines.size(), 1u);
            if (formatted) {
                const std::string& line = lines[0].full;
                const std::string end = "[ERROR] " + c.logged + "\r\n";
                ASSERT_GE(line.size(), end.size()) << line;
                EXPECT_EQ(line.substr(line.size() - end.size()), end);
                EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
            } else {
                EXPECT_EQ(lines[0].full, c.logged);
            }
        }
    }
}

// Every entry point ends in the same line: the narrow and the wide text, the
// log site's stream and the info helper. The banner, the logger's own text,
// keeps its rows.
TEST_F(LoggerTest, ForgedLineNeverStartsALineOfTheLogFile) {
    zvtest::TempFolder folder;
    Log()->initialize(logger::option_file, 0x4, 1, 10, folder.str("agent").c_str());
    const std::string peer = "/\r\nforged line";
    Log()->log_message(logger::error, ("narrow - unknown URL [" + peer + "]").c_str(), false);
    Log()->log_message(logger::error, L"wide - unknown URL [/\r\nforged line]", false);
    YW_LOG_ERROR << "unknown URL [" << peer << "]";
    ywCore::LogInfo("helper - unknown URL [" + peer + "]");
    Log()->flush();

    const std::string content = zvtest::ReadFile(Log()->get_current_logfile());
    EXPECT_NE(content.find("\r\n\t\t\t[ Enable ] = 1\r\n\t\t\t[ Level ] = 4 (normal)\r\n"),
              std::string::npos)
        << content;
    const std::regex prefix(
        R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} PID: +\d+ TID: +\d+ \[(ERROR|INFO)\] .*\r)");
    std::istringstream in(content);
    std::vector<std::string> forged;
    for (std::string line; std::getline(in, line);) {
        EXPECT_NE(line.rfind("forged", 0), 0u) << content;
        if (line.find("forged") == std::string::npos) continue;
        EXPECT_TRUE(std::regex_match(line, prefix)) << line;
        forged.push_back(line);
    }
    ASSERT_EQ(forged.size(), 4u) << content;
    for (const auto& line : forged) {
        EXPECT_NE(line.find("unknown URL [/??forged line]\r"), std::string::npos) << line;
    }
}

}  // namespace
