// Splitting command-line texts into arguments, and parsing whole texts.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "console_capture.h"
#include "core/host/directories.h"
#include "core/settings/CommandLineArgs.h"

namespace {

using ywCore::CommandLineArgs;
using ywCore::SplitCommandLine;
using zvtest::CaseName;
using zvtest::ConsoleCapture;
using Args = std::vector<std::string>;

struct SplitCase {
    const char* text;
    Args expected;
    const char* error;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << '[' << c.text << ']';
}

class CmdArgsSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CmdArgsSplit, SplitsIntoArguments) {
    const SplitCase& c = GetParam();
    std::string error = "stale";
    EXPECT_EQ(SplitCommandLine(c.text, error), c.expected) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Complete, CmdArgsSplit,
    ::testing::Values(SplitCase{"", {}, ""}, SplitCase{"   ", {}, ""},
                      SplitCase{"a   b", {"a", "b"}, ""}, SplitCase{"  a b  ", {"a", "b"}, ""},
                      SplitCase{"a\tb", {"a\tb"}, ""}, SplitCase{"'a \\b  c'", {"a \\b  c"}, ""},
                      SplitCase{"\"a \\\"b\\\\ c\"", {"a \"b\\ c"}, ""},
                      SplitCase{"pre\"mid dle\"post x", {"premid dlepost", "x"}, ""},
                      SplitCase{"\"\"", {""}, ""}, SplitCase{"a \"\" ''", {"a", "", ""}, ""},
                      SplitCase{"a\\ b \\'c", {"a b", "'c"}, ""},
                      SplitCase{"-name=\"a b\" 'x'y", {"-name=a b", "xy"}, ""}),
    [](const auto& info) { return CaseName(info, info.param.text); });

// An unfinished last argument stops the split and is reported; the error is
// never empty, so that callers see the failure even for an empty argument.
INSTANTIATE_TEST_SUITE_P(
    Unfinished, CmdArgsSplit,
    ::testing::Values(SplitCase{"a \"bc d", {"a", "bc d"}, "bc d"},
                      SplitCase{"a 'bc d", {"a", "bc d"}, "bc d"},
                      SplitCase{"a \"bc\\", {"a", "bc"}, "bc"}, SplitCase{"a b\\", {"a", "b"}, "b"},
                      SplitCase{"a x\"b", {"a", "xb"}, "xb"}, SplitCase{"a \"", {"a", ""}, "\""},
                      SplitCase{"a  '", {"a", ""}, "'"}, SplitCase{"a \\", {"a"}, "\\"},
                      SplitCase{"a \"\"\\", {"a", ""}, "\"\"\\"}),
    [](const auto& info) { return CaseName(info, info.param.text); });

TEST(CmdArgsParseCommandLine, EmptyTextOrNullKeepsTheMap) {
    CommandLineArgs args;
    ASSERT_TRUE(args.ParseCommandLine("prog a=1", true));
    EXPECT_FALSE(args.ParseCommandLine(std::string(), true));
    EXPECT_FALSE(args.ParseCommandLine(static_cast<const char*>(nullptr), true));
    EXPECT_FALSE(args.ParseCommandLine("   ", false));
    EXPECT_EQ(args.GetString("a"), "1");
    EXPECT_EQ(args.GetProgramPath(), "prog");
}

TEST(CmdArgsParseCommandLine, TextWithProgramPathIsSplitAndParsed) {
    CommandLineArgs args;
    EXPECT_TRUE(args.ParseCommandLine("/opt/prog --LogLevel=4 \"-name=a b\" loose", true));
    EXPECT_EQ(args.GetProgramPath(), "/opt/prog");
    EXPECT_EQ(args.GetString("loglevel"), "4");
    EXPECT_EQ(args.GetString("name"), "a b");
    EXPECT_EQ(args.GetUnparsedArguments(), Args{"loose"});
}

TEST(CmdArgsParseCommandLine, TextWithoutProgramPathGetsTheRunningProgram) {
    CommandLineArgs args;
    EXPECT_TRUE(args.ParseArguments({"-x"}, false));
    EXPECT_EQ(args.GetProgramPath(), zv::directories::GetProgramPath());
    EXPECT_TRUE(args.Has("x"));
    EXPECT_FALSE(args.ParseArguments({}, false));
    EXPECT_TRUE(args.Has("x"));
}

TEST(CmdArgsParseCommandLine, SplitFailureIsReportedWithoutTheArgument) {
    CommandLineArgs args;
    ConsoleCapture console;
    EXPECT_TRUE(args.ParseCommandLine("prog -a=1 \"s3cr3t-value", true));
    const auto lines = console.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "CommandLineArgs - failed to split command line, error: *censored*");
    // The arguments split before the failure are still parsed, the partial
    // one included.
    EXPECT_EQ(args.GetString("a"), "1");
    EXPECT_EQ(args.GetUnparsedArguments(), Args{"s3cr3t-value"});
}

TEST(CmdArgsParseCommandLine, SecretInPartialArgumentStaysOffTheConsole) {
    CommandLineArgs args;
    ConsoleCapture console;
    args.ParseCommandLine("prog -password=\"abc def", true);
    EXPECT_EQ(console.Text().find("abc"), std::string::npos) << console.Text();
    EXPECT_EQ(args.GetString("password"), "abc def");
}

}  // namespace
