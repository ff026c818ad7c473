#include "core/settings/paths.h"

#include <gtest/gtest.h>

#include <boost/locale/encoding_errors.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "core/host/directories.h"
#include "core/logging/logger.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

// Lines of the functions under test: those whose log-site prefix names the
// function.
std::vector<zvtest::LogLine> LinesOf(const std::string& function) {
    return zvtest::LinesContaining(function, zvtest::Part::Site);
}

std::vector<std::string> TextsOf(const std::string& function) {
    return zvtest::TextsOf(LinesOf(function));
}

class ReadFile : public ::testing::Test {
protected:
    void SetUp() override { zvtest::StartLogCapture(ywCore::logger::verbose); }
    void TearDown() override { ywCore::logger::instance()->set_log_callback(nullptr, false); }

    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = folder_.str(name);
        zvtest::WriteFile(path, bytes);
        return path;
    }

    zvtest::TempFolder folder_;
};

TEST_F(ReadFile, DecodesByByteOrderMark) {
    const struct {
        const char* label;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"empty", "", ""},
        {"plain", "line 1\r\nline 2", "line 1\r\nline 2"},
        {"plain up to a zero", std::string("abc\0def", 7), "abc"},
        {"UTF-8 mark", "\xEF\xBB\xBFh\xC3\xA9", "h\xC3\xA9"},
        {"UTF-8 mark up to a zero",
         std::string("\xEF\xBB\xBF"
                     "ab\0c",
                     7),
         "ab"},
        {"UTF-8 mark only", "\xEF\xBB\xBF", ""},
        {"incomplete UTF-8 mark", "\xEF\xBB", "\xEF\xBB"},
        {"EF BB then no BF", "\xEF\xBBx", "\xEF\xBBx"},
        {"UTF-16 LE mark only", "\xFF\xFE", ""},
        {"UTF-16 BE mark only", "\xFE\xFF", ""},
        {"UTF-16 LE keeps zero units",
         std::string("\xFF\xFE"
                     "a\0\0\0b\0",
                     8),
         std::string("a\0b", 3)},
        {"UTF-16 BE keeps zero units", std::string("\xFE\xFF\0a\0\0\0b", 8),
         std::string("a\0b", 3)},
        {"UTF-16 LE pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
        {"UTF-16 BE pair", std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},
        {"UTF-16 LE odd last byte",
         std::string("\xFF\xFE"
                     "A\0B",
                     5),
         "AB"},
        {"UTF-16 BE odd last byte", std::string("\xFE\xFF\0A\x42", 5), "A\xE4\x88\x80"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string path = Write("case" + std::to_string(index++), c.bytes);
        std::string text = "stale";
        EXPECT_TRUE(ywCore::ReadFileAsString(path, text)) << c.label;
        EXPECT_EQ(text, c.expected) << c.label;
    }
    EXPECT_TRUE(LinesOf("ReadFileAsString").empty());
}

TEST_F(ReadFile, ReportedLengthZeroGivesEmptyText) {
    std::string text = "stale";
    EXPECT_TRUE(ywCore::ReadFileAsString("/proc/self/cmdline", text));
    EXPECT_EQ(text, "");
}

TEST_F(ReadFile, FailuresWarnAndKeepErrno) {
    const std::string missing = folder_.str("missing.ini");
    const std::string directory = folder_.str();
    const struct {
        std::string path;
        int error;
        std::string warning;
    } cases[] = {
        {missing, ENOENT, "Failed to open file [" + missing + "], errno [2]"},
        {"/proc/self/status", EINVAL,
         "Failed to query file [/proc/self/status] length, errno [22]"},
        {directory, EISDIR, "Failed to read file [" + directory + "], errno [21]"},
    };
    for (const auto& c : cases) {
        zvtest::StartLogCapture(ywCore::logger::verbose);
        std::string text = "stale";
        errno = 0;
        EXPECT_FALSE(ywCore::ReadFileAsString(c.path, text)) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
        EXPECT_EQ(text, "");
        const auto lines = LinesOf("ReadFileAsString");
        ASSERT_EQ(lines.size(), 1u) << c.path;
        EXPECT_EQ(lines[0].level, ywCore::logger::warning);
        EXPECT_EQ(lines[0].text, c.warning);
    }
}

TEST_F(ReadFile, UnpairedSurrogateRaisesConversionError) {
    const std::string path = Write("lone", std::string("\xFF\xFE"
                                                       "A\0\x3D\xD8",
                                                       6));
    std::string text = "stale";
    try {
        ywCore::ReadFileAsString(path, text);
        ADD_FAILURE() << "no conversion error";
    } catch (const boost::locale::conv::conversion_error& e) {
        EXPECT_STREQ(e.what(), "Conversion failed");
    }
    EXPECT_EQ(text, "");
    EXPECT_TRUE(LinesOf("ReadFileAsString").empty());
}

class ResolvePath : public ::testing::Test {
protected:
    void SetUp() override { zvtest::StartLogCapture(ywCore::logger::verbose); }
    void TearDown() override { ywCore::logger::instance()->set_log_callback(nullptr, false); }
};

TEST_F(ResolvePath, ModulePathIsTheProgramDirectoryInAnyCase) {
    const std::string dir = zv::directories::GetProgramDirectory();
    const ywCore::LookupContainer_t table = ywCore::GetWellknownPaths();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, "%MODULEPATH%");
    EXPECT_EQ(table.begin()->second, dir);
    EXPECT_EQ(TextsOf("GetWellknownPaths"),
              std::vector<std::string>{"adding [%MODULEPATH%] environment variable [" + dir + "]"});

    EXPECT_EQ(ywCore::ResolvePath("%modulepath%/Logs", table, false), dir + "/Logs");
    EXPECT_EQ(ywCore::ResolvePath("%MODULEPATH%%ModulePath%", table, false), dir + dir);
    EXPECT_EQ(ywCore::ResolvePath("/var/log/agent", table, false), "/var/log/agent");
}

TEST_F(ResolvePath, UnknownTokenStaysAndEveryStepIsLogged) {
    const ywCore::LookupContainer_t table{{"%MODULEPATH%", "/opt/agent"}};
    EXPECT_EQ(ywCore::ResolvePath("%PROGRAMDATA%/x", table, false), "%PROGRAMDATA%/x");
    const auto lines = LinesOf("ResolvePath");
    const std::vector<std::string> expected{
        "checking (%MODULEPATH%) against file: %PROGRAMDATA%/x",
        "checking (%MODULEPATH%) against file: %PROGRAMDATA%/x",
        "after checking variable: (%MODULEPATH%) is: %PROGRAMDATA%/x",
        "FINAL path: %PROGRAMDATA%/x",
    };
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, expected[i]);
        EXPECT_EQ(lines[i].level,
                  i + 1 == lines.size() ? ywCore::logger::info : ywCore::logger::verbose);
    }
}

TEST_F(ResolvePath, EmptyPathLogsOnlyTheResult) {
    const ywCore::LookupContainer_t table{{"%MODULEPATH%", "/opt/agent"}};
    EXPECT_EQ(ywCore::ResolvePath("", table, true), "");
    EXPECT_EQ(TextsOf("ResolvePath"), std::vector<std::string>{"FINAL path: "});
}

TEST_F(ResolvePath, QuotingWrapsOnlyValuesWithSpaces) {
    const struct {
        bool quote;
        const char* value;
        const char* expected;
    } cases[] = {
        {true, "/opt/my agent", "\"/opt/my agent\"/bin"},
        {false, "/opt/my agent", "/opt/my agent/bin"},
        {true, "/opt/agent", "/opt/agent/bin"},
    };
    for (const auto& c : cases) {
        zvtest::StartLogCapture(ywCore::logger::verbose);
        const ywCore::LookupContainer_t table{{"%DIR%", c.value}};
        EXPECT_EQ(ywCore::ResolvePath("%DIR%/bin", table, c.quote), c.expected);
        const auto texts = TextsOf("ResolvePath");
        ASSERT_EQ(texts.size(), 4u);
        if (c.quote && std::string(c.value).find(' ') != std::string::npos) {
            EXPECT_EQ(texts[1], "indicates the var: %DIR% and replacement: \"" +
                                    std::string(c.value) + "\" has a space");
        } else {
            EXPECT_EQ(texts[1], "checking (%DIR%) against file: %DIR%/bin");
        }
    }
}

TEST_F(ResolvePath, LaterEntriesExpandEarlierValuesButNotTheReverse) {
    const ywCore::LookupContainer_t forward{{"%A%", "x%B%y"}, {"%B%", "bee"}};
    EXPECT_EQ(ywCore::ResolvePath("%a%", forward, false), "xbeey");

    const ywCore::LookupContainer_t backward{{"%A%", "a"}, {"%B%", "[%A%]"}};
    EXPECT_EQ(ywCore::ResolvePath("%B%", backward, false), "[%A%]");

    // An inserted value is not searched again for its own key.
    const ywCore::LookupContainer_t self{{"%X%", "%x%y"}};
    EXPECT_EQ(ywCore::ResolvePath("%X%-%X%", self, false), "%x%y-%x%y");
}

TEST(LookupContainer, KeysIgnoreCaseAndSortAsSignedLowerCaseBytes) {
    ywCore::LookupContainer_t table;
    table["%b%"] = "1";
    table["%A%"] = "2";
    table["%a%"] = "3";  // the same key as "%A%"
    table["%a"] = "4";   // a prefix sorts first
    table["%ab%"] = "5";
    table["\x80"] = "6";  // a byte above 0x7F is negative and sorts before '%'
    std::vector<std::string> keys;
    for (const auto& entry : table) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"\x80", "%a", "%A%", "%ab%", "%b%"}));
    EXPECT_EQ(table["%A%"], "3");
}

}  // namespace
