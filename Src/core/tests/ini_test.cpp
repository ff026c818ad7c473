// INI files read into a key/value map and merged into the argument map.
#include <gtest/gtest.h>

#include <boost/property_tree/ini_parser.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "core/errors/exceptions.h"
#include "core/settings/CommandLineArgs.h"
#include "core/settings/IniReader.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using ywCore::CommandLineArgs;
using ywCore::IniFileReader::IniResult_t;
using ywCore::IniFileReader::ProcessIniFile;

using Entry = std::tuple<std::string, std::string, bool>;

std::vector<Entry> Entries(const CommandLineArgs& args) {
    std::vector<Entry> entries;
    for (const auto& e : args) entries.emplace_back(e.first, e.second.value, e.second.used);
    return entries;
}

void ExpectSameArgs(const CommandLineArgs& a, const CommandLineArgs& b) {
    EXPECT_EQ(Entries(a), Entries(b));
    EXPECT_EQ(a.GetUnparsedArguments(), b.GetUnparsedArguments());
    EXPECT_EQ(a.GetProgramPath(), b.GetProgramPath());
}

class IniReader : public ::testing::Test {
protected:
    void SetUp() override { zvtest::StartLogCapture(ywCore::logger::verbose); }
    std::string WriteIni(const std::string& text, const char* name = "args.ini") {
        const std::string path = folder.str(name);
        zvtest::WriteFile(path, text);
        return path;
    }
    static CommandLineArgs CommandLine(const std::string& text) {
        CommandLineArgs args;
        args.ParseCommandLine(text, true);
        return args;
    }

    zvtest::TempFolder folder;
};

TEST_F(IniReader, SectionsInFileOrderFirstValueWins) {
    const std::string path = WriteIni(
        "top = ignored\n"
        "; comment\n"
        "# another\n"
        "\n"
        "[ first ]\n"
        "  Server = \"a.example\"  \n"
        "port=443\n"
        "[second]\n"
        "port = 8443\n"
        "PORT = 1\n");
    const IniResult_t result = ProcessIniFile(path, {});
    const IniResult_t expected{{"PORT", "1"}, {"Server", "\"a.example\""}, {"port", "443"}};
    EXPECT_EQ(result, expected);
    EXPECT_EQ(
        zvtest::LogTexts(),
        (std::vector<std::string>{
            "Ini file [" + path + "]", "processing section [top]", "processing section [first]",
            "key [Server], value [\"a.example\"]", "key [port], value [443]",
            "processing section [second]", "key [port], keeping value [443), ignoring Ini value.",
            "key [PORT], value [1]"}));
}

TEST_F(IniReader, SelectorSkipsSections) {
    const std::string path = WriteIni("[keep]\na=1\n[drop]\nb=2\n");
    std::vector<std::string> seen;
    const IniResult_t result =
        ProcessIniFile(path, [&](const std::string& name, const boost::property_tree::ptree& e) {
            seen.push_back(name + ":" + std::to_string(e.size()));
            return name == "keep";
        });
    EXPECT_EQ(result, (IniResult_t{{"a", "1"}}));
    EXPECT_EQ(seen, (std::vector<std::string>{"keep:1", "drop:1"}));
    EXPECT_TRUE(zvtest::AnyLogContains("skipping section [drop]"));
    EXPECT_FALSE(zvtest::AnyLogContains("key [b]"));
}

TEST_F(IniReader, EmptyPathGivesEmptyResult) {
    EXPECT_TRUE(ProcessIniFile("", {}).empty());
    EXPECT_EQ(zvtest::LogTexts(), std::vector<std::string>{"Ini file []"});
}

TEST_F(IniReader, ByteOrderMarkIsAccepted) {
    const std::string path = WriteIni("\xEF\xBB\xBF[s]\nkey1=v\n");
    EXPECT_EQ(ProcessIniFile(path, {}), (IniResult_t{{"key1", "v"}}));
}

TEST_F(IniReader, UnreadableFileThrowsCodeSix) {
    const std::string path = folder.str("missing.ini");
    try {
        ProcessIniFile(path, {});
        FAIL() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 6u);
        EXPECT_EQ(std::string(e.what()), "Failed to read INI file [" + path + "]");
    }
    bool errorLine = false;
    for (const auto& line : zvtest::CapturedLog()) {
        errorLine |= line.level == ywCore::logger::error &&
                     line.text == "Failed to read INI file [" + path + "]";
    }
    EXPECT_TRUE(errorLine);
}

TEST_F(IniReader, MalformedFilesAreRejectedByTheParser) {
    const std::pair<const char*, const char*> cases[] = {
        {"[open\na=1\n", "unmatched '['"},
        {"[s]\njust text\n", "'=' character not found in line"},
        {"[s]\n= value\n", "key expected"},
        {"[s]\na=1\n[s]\nb=2\n", "duplicate section name"},
        {"[s]\na=1\na=2\n", "duplicate key name"},
        {"name=1\n[name]\nb=2\n", "duplicate section name"}};
    for (const auto& c : cases) {
        const std::string path = WriteIni(c.first);
        try {
            ProcessIniFile(path, {});
            ADD_FAILURE() << "no exception for " << c.first;
        } catch (const boost::property_tree::ini_parser_error& e) {
            EXPECT_EQ(e.message(), c.second) << c.first;
        }
    }
}

TEST_F(IniReader, CommandLineValuesWinAndAreMarkedUsed) {
    const std::string path =
        WriteIni("[s]\nLogLevel=2\nServer=ini.example\n[t]\nZeta=z\nzeta=lower\n");
    CommandLineArgs cmd = CommandLine("prog --loglevel=4 loose");
    const CommandLineArgs merged = ProcessIniFile(path, cmd, {});
    EXPECT_EQ(Entries(merged), (std::vector<Entry>{Entry{"loglevel", "4", true},
                                                   Entry{"Server", "ini.example", false},
                                                   Entry{"Zeta", "z", true}}));
    // Zeta sorts before zeta and is added first; zeta then finds it as an
    // existing entry, which therefore keeps its value and gets the used mark.
    EXPECT_EQ(merged.GetUnparsedArguments(), std::vector<std::string>{"loose"});
    EXPECT_EQ(merged.GetProgramPath(), "prog");
    EXPECT_FALSE(cmd.Find("loglevel")->second.used);  // the input stays as it was
    EXPECT_TRUE(zvtest::AnyLogContains(
        "key [LogLevel], using command line value [4), ignoring Ini value [2]"));
    EXPECT_TRUE(zvtest::AnyLogContains(
        "key [zeta], using command line value [z), ignoring Ini value [lower]"));
    EXPECT_FALSE(zvtest::AnyLogContains("Failed to read INI file"));
}

TEST_F(IniReader, EmptyPathMergeIsAnExactCopy) {
    CommandLineArgs cmd = CommandLine("prog a=1 b=2 x");
    cmd.Has("a");
    ExpectSameArgs(ProcessIniFile("", cmd, {}), cmd);
    EXPECT_FALSE(zvtest::AnyLogContains("Failed to read INI file"));
}

TEST_F(IniReader, MissingFileMergeReportsAndReturnsTheArguments) {
    const std::string path = folder.str("missing.ini");
    CommandLineArgs cmd = CommandLine("prog a=1");
    const CommandLineArgs merged = ProcessIniFile(path, cmd, {});
    ExpectSameArgs(merged, cmd);
    const auto log = zvtest::CapturedLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().level, ywCore::logger::warning);
    EXPECT_EQ(log.back().text, "Failed to read INI file [" + path + "]");
    EXPECT_TRUE(
        zvtest::AnyLogContains("w32_exception caught: Error [0x6], [Failed to read "
                               "INI file [" +
                               path + "]]"));
}

TEST_F(IniReader, MalformedFileMergeReportsAndReturnsTheArguments) {
    const std::string path = WriteIni("[s]\na=1\na=2\n");
    CommandLineArgs cmd = CommandLine("prog b=1");
    ExpectSameArgs(ProcessIniFile(path, cmd, {}), cmd);
    const auto log = zvtest::CapturedLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().text, "Failed to read INI file [" + path + "]");
}

TEST_F(IniReader, SecretValuesAreCensoredInTheLog) {
    const std::string path = WriteIni(
        "[a]\nproxy_password=file-pw-1\nca_pwd=file-pw-2\nSharedSecret=file-pw-3\n"
        "[b]\nca_pwd=file-pw-4\n");
    CommandLineArgs cmd = CommandLine("prog --proxy_password=cmd-pw-5");
    const CommandLineArgs merged = ProcessIniFile(path, cmd, {});
    for (const auto& line : zvtest::CapturedLog()) {
        for (const char* secret : {"file-pw", "cmd-pw"}) {
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
        }
    }
    EXPECT_TRUE(zvtest::AnyLogContains(
        "key [proxy_password], using command line value [*censored*), ignoring Ini value "
        "[*censored*]"));
    EXPECT_TRUE(zvtest::AnyLogContains("key [ca_pwd], value [*censored*]"));
    EXPECT_TRUE(
        zvtest::AnyLogContains("key [ca_pwd], keeping value [*censored*), ignoring Ini value."));
    EXPECT_EQ(merged.Find("proxy_password")->second.value, "cmd-pw-5");
    EXPECT_EQ(merged.Find("ca_pwd")->second.value, "file-pw-2");
    EXPECT_EQ(merged.Find("sharedsecret")->second.value, "file-pw-3");
}

// A command-line value that was censored when parsed (a camelCase key name as
// typed, an argument left unfinished by a failed split) stays censored where
// the merge names it; the INI value it overrides is judged by its own key.
TEST_F(IniReader, CommandLineSecretsStayCensoredInTheMerge) {
    const std::string path = WriteIni("[a]\nKeyHex=file-key-1\nuser=file-user\napiKeyValue=k\n");
    const CommandLineArgs merged =
        ProcessIniFile(path, CommandLine("prog --keyHex=cmd-key-2 --user=\"cmd-user-3"), {});
    for (const auto& line : zvtest::CapturedLog()) {
        for (const char* secret : {"file-key", "cmd-key", "cmd-user"}) {
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
        }
    }
    EXPECT_TRUE(zvtest::AnyLogContains(
        "key [KeyHex], using command line value [*censored*), ignoring Ini value [*censored*]"));
    EXPECT_TRUE(zvtest::AnyLogContains(
        "key [user], using command line value [*censored*), ignoring Ini value [file-user]"));
    EXPECT_TRUE(zvtest::AnyLogContains("key [apiKeyValue], value [*censored*]"));
    EXPECT_EQ(merged.Find("keyhex")->second.value, "cmd-key-2");
    EXPECT_EQ(merged.Find("user")->second.value, "cmd-user-3");
}

}  // namespace
