// Configuring the logger from the logging options of a command line, and
// logging the arguments.
#include "core/setup/LoggerSetup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "console_capture.h"
#include "core/host/directories.h"
#include "core/logging/logger.h"
#include "core/settings/CommandLineArgs.h"
#include "core/threading/ProcessSettings.h"
#include "globals_test_support.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using ywCore::CommandLineArgs;
using ywCore::logger;

constexpr const char* kProgram = "/opt/zv/bin/zviagent";

CommandLineArgs Args(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv{kProgram};
    for (const auto& a : arguments) argv.push_back(a.c_str());
    CommandLineArgs args;
    args.Parse(static_cast<int>(argv.size()), argv.data());
    return args;
}

bool Used(const CommandLineArgs& args, const std::string& name) {
    const auto it = args.Find(name);
    return it != args.end() && it->second.used;
}

// Every test starts with a fresh logger, console sink, process settings and
// globals (gathered from a made-up host).
class LoggerSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        m_previous = ywCore::SetHostFacts(globals_test::FactsOf(m_host));
    }
    void TearDown() override {
        Reset();
        ywCore::SetHostFacts(m_previous);
    }
    static void Reset() {
        logger::destroy();
        ywCore::DebugConsole::destroy();
        ywCore::ywProcessSettings::destroy();
        ywCore::globals::destroy();
    }
    static logger* Log() { return logger::instance(); }

    zvtest::TempFolder m_folder;

private:
    globals_test::FakeHost m_host;
    ywCore::HostFacts m_previous;
};

struct SetupCase {
    std::vector<std::string> arguments;
    bool named;  // "logfilename" in a fresh folder is added
    bool enabled;
    std::uint64_t options;
    std::uint64_t mask;
    std::int64_t sizeMb;
    std::int32_t files;
};

TEST_F(LoggerSetupTest, OptionsSelectTheWayOfSetUpAndItsSettings) {
    const SetupCase cases[] = {
        // "loglevel" alone: file output, 30 MB, 10 files.
        {{"loglevel=4"}, true, true, 0x1, 0x4, 30, 10},
        // Above 29 the mask is verbose, info, warning and error.
        {{"loglevel=255"}, true, true, 0x1, 29, 30, 10},
        {{"loglevel=30", "logtype=0"}, false, true, 0x0, 29, 30, 10},
        {{"loglevel=29", "logtype=0"}, false, true, 0x0, 29, 30, 10},
        {{"loglevel=-1", "logtype=0"}, false, true, 0x0, 0xFFFFFFFF, 30, 10},
        {{"loglevel=+16", "logtype=0"}, false, true, 0x0, 16, 30, 10},
        {{"loglevel=4", "logtype=3"}, true, true, 0x3, 0x4, 30, 10},
        {{"loglevel=4", "logtype=0"}, false, true, 0x0, 0x4, 30, 10},
        {{"loglevel=4", "logtype=0", "logfilesize=2", "logfilesnum=3"},
         false,
         true,
         0x0,
         0x4,
         2,
         3},
        // 0 and negative limits keep the logger's own (15 MB, 10 files).
        {{"loglevel=4", "logtype=0", "logfilesize=0", "logfilesnum=-3"},
         false,
         true,
         0x0,
         0x4,
         15,
         10},
        // "logfile": file output at the mask 5.
        {{"logfile=yes", "filewritethrough=1"}, true, true, 0x10001, 0x5, 30, 10},
        {{"logfile=TRUE"}, true, true, 0x1, 0x5, 30, 10},
        {{"logfile=1", "filewritethrough=on"}, true, true, 0x1, 0x5, 30, 10},
        // "loglevel" wins over "logfile".
        {{"logfile=true", "loglevel=8", "logtype=0"}, false, true, 0x0, 0x8, 30, 10},
        // Neither: the base name only, logging stays off.
        {{}, false, false, 0x0, 0x4, 15, 10},
        {{"logfile=on"}, false, false, 0x0, 0x4, 15, 10},
        {{"logfile=false", "loglevel="}, false, false, 0x0, 0x4, 15, 10},
    };
    for (const auto& c : cases) {
        Reset();
        std::vector<std::string> arguments = c.arguments;
        const std::string name = m_folder.str("setup");
        if (c.named) arguments.push_back("logfilename=" + name);
        CommandLineArgs args = Args(arguments);
        SCOPED_TRACE(::testing::PrintToString(arguments));

        ywCore::SetupLoggerFromCommandLine(args);

        EXPECT_EQ(Log()->is_enabled(), c.enabled);
        EXPECT_EQ(Log()->get_log_options(), c.options);
        EXPECT_EQ(Log()->get_log_levels(), c.mask);
        EXPECT_EQ(Log()->get_max_filesize(), c.sizeMb);
        EXPECT_EQ(Log()->get_max_logfiles_per_process(), c.files);
        EXPECT_EQ(Log()->get_base_filename(), c.named ? name : "");
        EXPECT_FALSE(Log()->get_process_base_filename().empty());
        // The process settings keep their own copy of the map.
        const CommandLineArgs kept = ywCore::ywProcessSettings::instance()->GetStartupInfo();
        EXPECT_EQ(kept.GetProgramPath(), kProgram);
        EXPECT_EQ(kept.GetArguments().size(), args.GetArguments().size());
    }
}

// A program that logs by default (the agent) passes its level; the options
// of the command line still win over it.
TEST_F(LoggerSetupTest, ADefaultLevelAppliesOnlyWithoutLevelOptions) {
    constexpr std::uint64_t kInfo = logger::info | logger::warning | logger::error;
    const SetupCase cases[] = {
        {{}, false, true, 0x1, kInfo, 30, 10},
        {{"logfile=on", "logfilesize=2", "logfilesnum=3"}, false, true, 0x1, kInfo, 2, 3},
        {{"logfile=false", "loglevel="}, false, true, 0x1, kInfo, 30, 10},
        {{"loglevel=8", "logtype=0"}, false, true, 0x0, 0x8, 30, 10},
        {{"logfile=yes"}, false, true, 0x1, 0x5, 30, 10},
    };
    for (const auto& c : cases) {
        Reset();
        std::vector<std::string> arguments = c.arguments;
        const std::string name = m_folder.str("default");
        arguments.push_back("logfilename=" + name);
        CommandLineArgs args = Args(arguments);
        SCOPED_TRACE(::testing::PrintToString(arguments));

        ywCore::SetupLoggerFromCommandLine(args, kInfo);

        EXPECT_EQ(Log()->is_enabled(), c.enabled);
        EXPECT_EQ(Log()->get_log_options(), c.options);
        EXPECT_EQ(Log()->get_log_levels(), c.mask);
        EXPECT_EQ(Log()->get_max_filesize(), c.sizeMb);
        EXPECT_EQ(Log()->get_max_logfiles_per_process(), c.files);
        EXPECT_EQ(Log()->get_base_filename(), name);
    }
}

TEST_F(LoggerSetupTest, LogLevelAloneLogsToAFileNamedAfterTheProgram) {
    CommandLineArgs args = Args({"loglevel=4"});
    ywCore::SetupLoggerFromCommandLine(args);
    EXPECT_TRUE(Log()->is_enabled());
    EXPECT_EQ(Log()->get_log_options(), 0x1u);
    EXPECT_EQ(Log()->get_log_levels(), 0x4u);
    EXPECT_EQ(Log()->get_max_filesize(), 30);
    EXPECT_EQ(Log()->get_max_logfiles_per_process(), 10);
    EXPECT_EQ(Log()->get_base_filename(), "");
    // The banner opened the file; take it away again.
    const std::string file = Log()->get_current_logfile();
    logger::destroy();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(boost::filesystem::path(file).parent_path(),
              boost::filesystem::path(zv::directories::GetProgramDirectory()));
    EXPECT_TRUE(boost::filesystem::remove(file));
}

TEST_F(LoggerSetupTest, NamesAreFoundInAnyLetterCase) {
    CommandLineArgs args = Args({});
    args.Set("LogLevel", "8");
    args.Set("LOGTYPE", "0");
    ywCore::SetupLoggerFromCommandLine(args);
    EXPECT_TRUE(Log()->is_enabled());
    EXPECT_EQ(Log()->get_log_levels(), 0x8u);
    EXPECT_EQ(Log()->get_log_options(), 0x0u);
    EXPECT_TRUE(Used(args, "loglevel"));
    EXPECT_TRUE(Used(args, "logtype"));
}

TEST_F(LoggerSetupTest, OnlyTheOptionsReadAreMarkedUsed) {
    const struct {
        std::vector<std::string> arguments;
        bool named;
        std::vector<std::string> used;
        std::vector<std::string> unused;
    } cases[] = {
        {{"logfile=true", "filewritethrough=1", "loglevel=8", "logtype=0", "other=1"},
         false,
         {"loglevel", "logtype"},
         {"logfile", "filewritethrough", "other"}},
        {{"logfile=yes", "filewritethrough=1", "logtype=0"},
         true,
         {"logfile", "filewritethrough", "logfilename"},
         {"logtype"}},
        // Empty values are read (and marked) like absent ones.
        {{"debugbreak=", "logfilesize=", "logfilesnum=", "loglevel=", "logfile=", "logfilename="},
         false,
         {"debugbreak", "logfilesize", "logfilesnum", "loglevel", "logfile", "logfilename"},
         {}},
    };
    for (const auto& c : cases) {
        Reset();
        std::vector<std::string> arguments = c.arguments;
        if (c.named) arguments.push_back("logfilename=" + m_folder.str("used"));
        CommandLineArgs args = Args(arguments);
        SCOPED_TRACE(::testing::PrintToString(arguments));
        ywCore::SetupLoggerFromCommandLine(args);
        for (const auto& name : c.used) EXPECT_TRUE(Used(args, name)) << name;
        for (const auto& name : c.unused) EXPECT_FALSE(Used(args, name)) << name;
    }
}

TEST_F(LoggerSetupTest, MalformedNumbersThrowAndLeaveTheLoggerAlone) {
    const struct {
        const char* name;
        const char* value;
        bool logtypeRead;
    } cases[] = {
        {"logfilesize", "10MB", false},    {"logfilesnum", "1.5", false},
        {"loglevel", " 4", false},         {"loglevel", "0x10", false},
        {"loglevel", "4294967296", false}, {"loglevel", "4 ", false},
        {"logtype", "abc", true},          {"logtype", "-2147483649", true},
    };
    for (const auto& c : cases) {
        Reset();
        CommandLineArgs args = Args({"loglevel=4", "logtype=1"});
        args.Set(c.name, c.value);
        SCOPED_TRACE(std::string(c.name) + "=[" + c.value + "]");
        EXPECT_THROW(ywCore::SetupLoggerFromCommandLine(args), boost::bad_lexical_cast);
        EXPECT_FALSE(Log()->is_enabled());
        EXPECT_TRUE(Log()->get_process_base_filename().empty());
        EXPECT_EQ(Used(args, "logtype"), c.logtypeRead);
        EXPECT_TRUE(Used(args, c.name));
        EXPECT_EQ(ywCore::ywProcessSettings::instance()->GetStartupInfo().GetArguments().size(),
                  args.GetArguments().size());
    }
}

TEST_F(LoggerSetupTest, DebugBreakWaitsOnlyForATrueValue) {
    const std::string announce = "Attach Debugger Now\nPID [" + std::to_string(::getpid()) +
                                 "] - " + kProgram + "\nPress ENTER to continue...\n";
    const struct {
        const char* value;
        bool waits;
    } cases[] = {{"true", true},   {"YES", true}, {"1", true},
                 {"false", false}, {"on", false}, {"0", false}};
    for (const auto& c : cases) {
        Reset();
        CommandLineArgs args =
            Args({std::string("debugbreak=") + c.value, "loglevel=4", "logtype=0"});
        std::string output;
        {
            zvtest::ConsoleRedirect console("\n");
            ywCore::SetupLoggerFromCommandLine(args);
            output = console.output();
        }
        EXPECT_EQ(output, c.waits ? announce : "") << c.value;
        EXPECT_TRUE(Log()->is_enabled());
    }
}

// Arguments logged at the level given, after the log-site prefix.
class LogArgsTest : public LoggerSetupTest {
protected:
    void SetUp() override {
        LoggerSetupTest::SetUp();
        zvtest::StartLogCapture(0x1F, /*formatted=*/true);
    }
    // The texts after " - " of the lines of LogCommandLineArgs.
    static std::vector<std::string> Logged(std::uint64_t* level = nullptr) {
        std::vector<std::string> texts;
        for (const auto& line : zvtest::TakeLog()) {
            const auto sep = line.full.find("LogCommandLineArgs(");
            if (sep == std::string::npos) continue;
            const auto start = line.full.find(" - ", sep);
            std::string text = line.full.substr(start + 3);
            if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
                text.resize(text.size() - 2);
            }
            texts.push_back(text);
            if (level) *level = line.level;
        }
        return texts;
    }
};

TEST_F(LogArgsTest, EntriesInNameOrderAndUnparsedInTheirOrder) {
    CommandLineArgs args = Args({"a=1", "x", "y z"});
    args.Set("B", "2");
    std::uint64_t level = 0;
    ywCore::LogCommandLineArgs(args, logger::warning);
    const std::vector<std::string> expected = {R"(parsed : "a"="1" "B"="2")",
                                               R"(unparsed : "x" "y z")"};
    EXPECT_EQ(Logged(&level), expected);
    EXPECT_EQ(level, static_cast<std::uint64_t>(logger::warning));

    ywCore::LogCommandLineArgs(Args({}), logger::info);
    const std::vector<std::string> empty = {"parsed : ", "unparsed : "};
    EXPECT_EQ(Logged(), empty);
}

TEST_F(LogArgsTest, SecretValuesAreCensoredInTheLogOnly) {
    CommandLineArgs args =
        Args({"password=hunter2", "user=bob", "aes-key=abc", "keyfile=/k", "proxypwd=p"});
    ywCore::LogCommandLineArgs(args, logger::info);
    const std::vector<std::string> expected = {
        R"(parsed : "aes-key"="*censored*" "keyfile"="/k" "password"="*censored*" )"
        R"("proxypwd"="*censored*" "user"="bob")",
        "unparsed : "};
    EXPECT_EQ(Logged(), expected);
    EXPECT_EQ(args.Find("password")->second.value, "hunter2");
    EXPECT_EQ(args.Find("aes-key")->second.value, "abc");
}

// Values the parser could only see as secret from where they stood: after a
// secret flag, under a camelCase name as typed, or left unfinished by a failed
// split. They stay censored in copies (the process settings keep one).
TEST_F(LogArgsTest, SecretsWithoutTheirNameAreCensored) {
    const CommandLineArgs typed = Args({"--password", "hunter2", "--keyHex=00ff", "-v", "loose"});
    CommandLineArgs split;
    split.ParseCommandLine("prog --user=bob -p 'hunter 2", true);
    CommandLineArgs splitValue;
    splitValue.ParseCommandLine("prog --user=\"hunter 3", true);

    const CommandLineArgs copy(typed);
    CommandLineArgs assigned;
    assigned = split;
    for (const CommandLineArgs* args : {&typed, &copy}) {
        ywCore::LogCommandLineArgs(*args, logger::info);
        const std::vector<std::string> expected = {
            R"(parsed : "keyhex"="*censored*" "password"="*censored*" "v"="true")",
            R"(unparsed : "*censored*" "loose")"};
        EXPECT_EQ(Logged(), expected);
    }
    for (const CommandLineArgs* args : {&split, &assigned}) {
        ywCore::LogCommandLineArgs(*args, logger::info);
        const std::vector<std::string> expected = {R"(parsed : "p"="true" "user"="bob")",
                                                   R"(unparsed : "*censored*")"};
        EXPECT_EQ(Logged(), expected);
    }
    ywCore::LogCommandLineArgs(splitValue, logger::info);
    const std::vector<std::string> expected = {R"(parsed : "user"="*censored*")", "unparsed : "};
    EXPECT_EQ(Logged(), expected);

    EXPECT_EQ(typed.GetUnparsedArguments(), (std::vector<std::string>{"hunter2", "loose"}));
    EXPECT_EQ(typed.Find("keyhex")->second.value, "00ff");
    EXPECT_EQ(split.GetUnparsedArguments(), std::vector<std::string>{"hunter 2"});
    EXPECT_EQ(splitValue.Find("user")->second.value, "hunter 3");
}

TEST_F(LogArgsTest, NothingIsLoggedBelowTheMask) {
    Log()->set_log_levels(0x10);
    zvtest::ClearLog();
    ywCore::LogCommandLineArgs(Args({"a=1", "x"}), logger::info);
    EXPECT_TRUE(Logged().empty());
}

}  // namespace
