// Parsing of argument vectors into the argument map, and the console report.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "console_capture.h"
#include "core/settings/CommandLineArgs.h"

namespace {

using ywCore::CommandLineArgs;
using zvtest::CaseName;
using zvtest::ConsoleCapture;

// Parses the arguments after the program path "prog".
bool ParseArgs(CommandLineArgs& args, const std::vector<std::string>& list) {
    std::vector<std::string> all{"prog"};
    all.insert(all.end(), list.begin(), list.end());
    return args.ParseArguments(all, true);
}

std::string ValueOf(const CommandLineArgs& args, const std::string& name) {
    auto it = args.Find(name);
    return it == args.end() ? "<absent>" : it->second.value;
}

TEST(CmdArgsParse, CountZeroChangesNothingAndWritesNothing) {
    CommandLineArgs args;
    ParseArgs(args, {"a=1", "word"});
    ConsoleCapture console;
    EXPECT_FALSE(args.Parse(0, nullptr));
    EXPECT_EQ(console.Text(), "");
    EXPECT_EQ(ValueOf(args, "a"), "1");
    EXPECT_EQ(args.GetUnparsedArguments(), std::vector<std::string>{"word"});
    EXPECT_EQ(args.GetProgramPath(), "prog");
}

TEST(CmdArgsParse, ProgramPathOnlyClearsContentAndReportsZeroCounts) {
    CommandLineArgs args;
    ParseArgs(args, {"a=1", "word"});
    ConsoleCapture console;
    const char* argv[] = {" \t/usr/bin/prog \n", nullptr};
    EXPECT_FALSE(args.Parse(1, argv));
    EXPECT_TRUE(args.GetArguments().empty());
    EXPECT_TRUE(args.GetUnparsedArguments().empty());
    EXPECT_EQ(args.GetProgramPath(), "/usr/bin/prog");
    EXPECT_EQ(console.Lines(),
              (std::vector<std::string>{
                  "CommandLineArgs - begin parse of command line for /usr/bin/prog",
                  "CommandLineArgs - parsed 0 parameters, and couldn't parse 0 parameters."}));
}

struct StoredCase {
    const char* argument;
    const char* name;
    const char* value;
};

void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << '[' << c.argument << ']';
}

class CmdArgsStored : public ::testing::TestWithParam<StoredCase> {};

TEST_P(CmdArgsStored, ArgumentIsStoredUnderItsName) {
    const StoredCase& c = GetParam();
    CommandLineArgs args;
    EXPECT_TRUE(ParseArgs(args, {c.argument}));
    ASSERT_EQ(args.GetArguments().size(), 1u);
    EXPECT_EQ(args.GetArguments().begin()->first, c.name);
    EXPECT_EQ(args.GetArguments().begin()->second.value, c.value);
    EXPECT_FALSE(args.GetArguments().begin()->second.used);
    EXPECT_TRUE(args.GetUnparsedArguments().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, CmdArgsStored,
    ::testing::Values(
        StoredCase{"-Verbose", "verbose", "true"}, StoredCase{"--verbose", "verbose", "true"},
        StoredCase{"/VERBOSE", "verbose", "true"}, StoredCase{"/-Verbose", "verbose", "true"},
        StoredCase{"LogLevel=Debug", "loglevel", "Debug"},
        StoredCase{"--LogLevel=Debug", "loglevel", "Debug"}, StoredCase{"/name=a=b", "name", "a=b"},
        StoredCase{"name=", "name", ""}, StoredCase{"=value", "", "value"},
        StoredCase{"-", "", "true"}, StoredCase{"/", "", "true"}, StoredCase{"--", "", "true"},
        StoredCase{"/-", "", "true"}, StoredCase{"/tmp/x", "tmp/x", "true"},
        StoredCase{"x=\"a b\"", "x", "a b"}, StoredCase{"x=a\"b", "x", "ab"},
        StoredCase{"x=\"q\"w\"e\"", "x", "q\"w\"e"}, StoredCase{"x=ab\"", "x", "ab"},
        StoredCase{"x=\"", "x", ""}),
    [](const auto& info) { return CaseName(info, info.param.argument); });

TEST(CmdArgsParse, UnreadableArgumentsGoToTheUnparsedListInOrder) {
    CommandLineArgs args;
    ConsoleCapture console;
    EXPECT_FALSE(ParseArgs(args, {"word", "", "other"}));
    EXPECT_TRUE(args.GetArguments().empty());
    EXPECT_EQ(args.GetUnparsedArguments(), (std::vector<std::string>{"word", "", "other"}));
    const auto lines = console.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "CommandLineArgs - couldn't parse parameter [word]");
    EXPECT_EQ(lines[2], "CommandLineArgs - couldn't parse parameter []");
    EXPECT_EQ(lines[4], "CommandLineArgs - parsed 0 parameters, and couldn't parse 3 parameters.");
}

TEST(CmdArgsParse, LaterValueReplacesEarlierAndKeepsFirstSpelling) {
    CommandLineArgs args;
    ConsoleCapture console;
    EXPECT_TRUE(ParseArgs(args, {"a=1", "A=2", "-Flag", "flag=false", "x"}));
    ASSERT_EQ(args.GetArguments().size(), 2u);
    EXPECT_EQ(args.GetArguments().begin()->first, "a");
    EXPECT_EQ(ValueOf(args, "A"), "2");
    EXPECT_EQ(ValueOf(args, "FLAG"), "false");
    EXPECT_EQ(console.Lines().back(),
              "CommandLineArgs - parsed 2 parameters, and couldn't parse 1 parameters.");
}

TEST(CmdArgsParse, ConsoleReportsEveryParsedParameter) {
    CommandLineArgs args;
    ConsoleCapture console;
    ParseArgs(args, {"LogLevel=Debug", "-Verbose"});
    EXPECT_EQ(console.Lines(),
              (std::vector<std::string>{
                  "CommandLineArgs - begin parse of command line for prog",
                  "CommandLineArgs - parsed parameter [loglevel] with value = [Debug]",
                  "CommandLineArgs - parsed parameter [Verbose] as [verbose] with value = [true]",
                  "CommandLineArgs - parsed 2 parameters, and couldn't parse 0 parameters."}));
}

TEST(CmdArgsParse, ConsoleOffShowsNothing) {
    CommandLineArgs args;
    ConsoleCapture console;
    ywCore::DebugConsole::instance()->SetEnabled(false);
    EXPECT_TRUE(ParseArgs(args, {"a=1"}));
    EXPECT_EQ(console.Text(), "");
}

TEST(CmdArgsParse, SecretValuesAreCensoredOnTheConsoleButStoredUnchanged) {
    CommandLineArgs args;
    ConsoleCapture console;
    ParseArgs(args, {"--Password=hunter2", "proxy_password=\"pp-1\"", "ca_pwd=cp-2",
                     "sharedSecret=ss-3", "password_hex=ab12", "loglevel=4"});
    const std::string text = console.Text();
    for (const char* secret : {"hunter2", "pp-1", "cp-2", "ss-3", "ab12"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(text.find("CommandLineArgs - parsed parameter [password] with value = [*censored*]"),
              std::string::npos);
    EXPECT_NE(text.find("CommandLineArgs - parsed parameter [loglevel] with value = [4]"),
              std::string::npos);
    EXPECT_EQ(ValueOf(args, "password"), "hunter2");
    EXPECT_EQ(ValueOf(args, "proxy_password"), "pp-1");
    EXPECT_EQ(ValueOf(args, "sharedsecret"), "ss-3");
}

TEST(CmdArgsParse, ConstructorFromMainArgumentsParses) {
    char prog[] = "prog";
    char a1[] = "--LogLevel=2";
    char a2[] = "loose";
    char* argv[] = {prog, a1, a2, nullptr};
    CommandLineArgs args(3, argv);
    EXPECT_EQ(args.GetProgramPath(), "prog");
    EXPECT_EQ(ValueOf(args, "loglevel"), "2");
    EXPECT_EQ(args.GetUnparsedArguments(), std::vector<std::string>{"loose"});

    CommandLineArgs empty(0, argv);
    EXPECT_TRUE(empty.GetArguments().empty());
    EXPECT_EQ(empty.GetProgramPath(), "");
}

TEST(CmdArgsParse, ReparseReplacesWholeContent) {
    CommandLineArgs args;
    ParseArgs(args, {"a=1", "word"});
    args.Has("a");
    const char* argv[] = {"other", "b=2"};
    EXPECT_TRUE(args.Parse(2, argv));
    EXPECT_EQ(ValueOf(args, "a"), "<absent>");
    EXPECT_EQ(ValueOf(args, "b"), "2");
    EXPECT_TRUE(args.GetUnparsedArguments().empty());
    EXPECT_EQ(args.GetProgramPath(), "other");
}

}  // namespace
