// Which argument names hold secrets, and how secret arguments appear on the
// console while the command line is parsed.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include "console_capture.h"
#include "core/settings/CommandLineArgs.h"

namespace {

using ywCore::CommandLineArgs;
using zvtest::CaseName;
using zvtest::ConsoleCapture;
using Texts = std::vector<std::string>;

struct NameCase {
    const char* name;
    bool secret;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << '[' << c.name << ']';
}

class CmdArgsSecretName : public ::testing::TestWithParam<NameCase> {};

TEST_P(CmdArgsSecretName, Verdict) {
    EXPECT_EQ(ywCore::IsSecretArgumentName(GetParam().name), GetParam().secret) << GetParam().name;
}

// Words of a name are split at characters other than letters and digits and
// where a lower-case letter is followed by an upper-case one; a word that is
// or ends in "key" is key material.
INSTANTIATE_TEST_SUITE_P(
    Names, CmdArgsSecretName,
    ::testing::Values(
        // Secret words anywhere in the name, in any letter case.
        NameCase{"password", true}, NameCase{"Password", true}, NameCase{"PWD", true},
        NameCase{"pwd", true}, NameCase{"ca_pwd", true}, NameCase{"pwd_file", true},
        NameCase{"sharedSecret", true}, NameCase{"SharedSecret", true},
        NameCase{"shared_secret_encrypted", true}, NameCase{"proxy_password", true},
        NameCase{"proxy_password_encrypted", true}, NameCase{"password_hex", true},
        NameCase{"cred_password", true}, NameCase{"SecureStringCertPassword", true},
        NameCase{"passphrase", true}, NameCase{"KeyPassphrase", true}, NameCase{"Credential", true},
        NameCase{"userCredentials", true}, NameCase{"ADMINPASSWORD", true},
        NameCase{"clientSECRET", true},
        // A word that is or ends in "token", as for "key" below.
        NameCase{"token", true}, NameCase{"Token", true}, NameCase{"accessToken", true},
        NameCase{"refresh_token", true}, NameCase{"API-TOKEN", true}, NameCase{"tokenValue", true},
        // A word that is or ends in "key", split at separators.
        NameCase{"key", true}, NameCase{"privateKey", true}, NameCase{"cipher_key", true},
        NameCase{"aes-key", true}, NameCase{"key_hex", true}, NameCase{"ENC.KEY", true},
        NameCase{"monkey", true}, NameCase{"AESKey", true},
        // ... and split where lower case meets upper case, which makes the
        // key of keyFile and KeyBoard a word of its own too.
        NameCase{"keyHex", true}, NameCase{"privateKeyPem", true}, NameCase{"aesKeyBase64", true},
        NameCase{"apiKeyValue", true}, NameCase{"APIKeyValue", true}, NameCase{"keyFile", true},
        NameCase{"KeyBoard", true},
        // Names whose words do not end in "key". Lower-cased or all upper-case
        // names are one word, so keyhex and KEYHEX are ordinary; kEy splits
        // into k and Ey.
        NameCase{"", false}, NameCase{"loglevel", false}, NameCase{"logfilename", false},
        NameCase{"debugConsole", false}, NameCase{"ini", false}, NameCase{"iniFile", false},
        NameCase{"user", false}, NameCase{"keyexists", false}, NameCase{"keyfile", false},
        NameCase{"keys", false}, NameCase{"hotkeys", false}, NameCase{"keyboard", false},
        NameCase{"keyhex", false}, NameCase{"KEYHEX", false}, NameCase{"kEy", false},
        NameCase{"passport", false}, NameCase{"url", false}, NameCase{"PROCESSTOKENUSER", false},
        NameCase{"tokenizer", false}, NameCase{"tokens", false}),
    [](const auto& info) { return CaseName(info, info.param.name); });

TEST(CmdArgsSecretValue, ShowableValueCensorsOnlySecrets) {
    EXPECT_EQ(ywCore::ShowableArgumentValue("ProxyPassword", "p@ss"), "*censored*");
    EXPECT_EQ(ywCore::ShowableArgumentValue("aesKeyBase64", "AAAA"), "*censored*");
    EXPECT_EQ(ywCore::ShowableArgumentValue("loglevel", "4"), "4");
    // A password written into an address is hidden whatever the name.
    EXPECT_EQ(ywCore::ShowableArgumentValue("proxy_uri", "http://u:p@ss@proxy:8080"),
              "http://u:*censored*@proxy:8080");
    EXPECT_EQ(ywCore::ShowableArgumentValue("proxy_uri", "http://u@proxy:8080"),
              "http://u@proxy:8080");
    // Without a scheme the text is no address: user@host:path stays.
    EXPECT_EQ(ywCore::ShowableArgumentValue("target", "user@host:path"), "user@host:path");
}

TEST(CmdArgsSecretValue, ShowableUriHidesOnlyThePasswordOfTheUserInfo) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://u:pw@h:8080", "http://u:*censored*@h:8080"},
        {"http://u:p@w/x@h", "http://u:*censored*@h"},
        {"u:pw@fe80::1", "u:*censored*@fe80::1"},
        {"http://u@h:1", "http://u@h:1"},
        {"http://h:8080", "http://h:8080"},
        {"http://u:@h", "http://u:*censored*@h"},
    };
    for (const auto& c : cases) EXPECT_EQ(ywCore::ShowableUri(c.first), c.second) << c.first;
}

// What the parser writes to the console for one argument vector, and what it
// keeps: secrets are hidden in the lines but stored as given.
struct ConsoleCase {
    const char* label;
    Texts arguments;
    Texts lines;     // the console lines between the begin and summary lines
    Texts unparsed;  // the stored unparsed arguments
};

void PrintTo(const ConsoleCase& c, std::ostream* os) {
    *os << c.label;
}

class CmdArgsSecretConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(CmdArgsSecretConsole, SecretsAreCensoredAndStoredUnchanged) {
    const ConsoleCase& c = GetParam();
    Texts all{"prog"};
    all.insert(all.end(), c.arguments.begin(), c.arguments.end());
    CommandLineArgs args;
    ConsoleCapture console;
    args.ParseArguments(all, true);
    Texts lines = console.Lines();
    ASSERT_GE(lines.size(), 2u);
    lines.erase(lines.begin());
    lines.pop_back();
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(args.GetUnparsedArguments(), c.unparsed);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CmdArgsSecretConsole,
    ::testing::Values(
        // A value given without its name after a secret flag is the secret.
        ConsoleCase{"ValueAfterSecretFlag",
                    {"--password", "hunter2"},
                    {"CommandLineArgs - parsed parameter [password] as [password] with value = "
                     "[true]",
                     "CommandLineArgs - couldn't parse parameter [*censored*]"},
                    {"hunter2"}},
        // Every word up to the next argument that parses: a pass phrase
        // given without quotes.
        ConsoleCase{"WordsAfterSecretFlagUpToTheNextParameter",
                    {"/PassPhrase", "correct", "horse", "-v", "loose"},
                    {"CommandLineArgs - parsed parameter [PassPhrase] as [passphrase] with value "
                     "= [true]",
                     "CommandLineArgs - couldn't parse parameter [*censored*]",
                     "CommandLineArgs - couldn't parse parameter [*censored*]",
                     "CommandLineArgs - parsed parameter [v] as [v] with value = [true]",
                     "CommandLineArgs - couldn't parse parameter [loose]"},
                    {"correct", "horse", "loose"}},
        // The flag's name as typed decides: keyHex is lower-cased when stored.
        ConsoleCase{"ValueAfterCamelCaseKeyFlag",
                    {"-keyHex", "00ff"},
                    {"CommandLineArgs - parsed parameter [keyHex] as [keyhex] with value = [true]",
                     "CommandLineArgs - couldn't parse parameter [*censored*]"},
                    {"00ff"}},
        ConsoleCase{"CamelCaseKeyValue",
                    {"--privateKeyPem=PEMDATA"},
                    {"CommandLineArgs - parsed parameter [privatekeypem] with value = "
                     "[*censored*]"},
                    {}},
        // A secret given with its value does not take the next argument, nor
        // does an ordinary flag.
        ConsoleCase{"WordAfterSecretWithValue",
                    {"--password=x", "loose"},
                    {"CommandLineArgs - parsed parameter [password] with value = [*censored*]",
                     "CommandLineArgs - couldn't parse parameter [loose]"},
                    {"loose"}},
        ConsoleCase{"WordAfterOrdinaryFlag",
                    {"--user", "bob"},
                    {"CommandLineArgs - parsed parameter [user] as [user] with value = [true]",
                     "CommandLineArgs - couldn't parse parameter [bob]"},
                    {"bob"}}),
    [](const auto& info) { return CaseName(info, info.param.label); });

// An argument that a failed split left unfinished may be a secret cut off
// from its name by a quote left open; it is never shown, whatever it parses
// as, and is stored as split.
struct UnfinishedCase {
    const char* label;
    const char* commandLine;
    Texts lines;  // the console lines from the failure up to the summary line
};

void PrintTo(const UnfinishedCase& c, std::ostream* os) {
    *os << c.label;
}

class CmdArgsSecretUnfinished : public ::testing::TestWithParam<UnfinishedCase> {};

TEST_P(CmdArgsSecretUnfinished, UnfinishedArgumentIsCensored) {
    const UnfinishedCase& c = GetParam();
    CommandLineArgs args;
    ConsoleCapture console;
    args.ParseCommandLine(c.commandLine, true);
    Texts lines = console.Lines();
    ASSERT_GE(lines.size(), 3u);
    lines.erase(lines.begin() + 1);  // the begin line
    lines.pop_back();
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(console.Text().find("hunter"), std::string::npos) << console.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Split, CmdArgsSecretUnfinished,
    ::testing::Values(
        UnfinishedCase{"Word",
                       "prog -p 'hunter 2",
                       {"CommandLineArgs - failed to split command line, error: *censored*",
                        "CommandLineArgs - parsed parameter [p] as [p] with value = [true]",
                        "CommandLineArgs - couldn't parse parameter [*censored*]"}},
        UnfinishedCase{"NameAndValue",
                       "prog --user=\"hunter 2",
                       {"CommandLineArgs - failed to split command line, error: *censored*",
                        "CommandLineArgs - parsed parameter [user] with value = [*censored*]"}},
        UnfinishedCase{"Flag",
                       "prog \"-hunter2",
                       {"CommandLineArgs - failed to split command line, error: *censored*",
                        "CommandLineArgs - parsed parameter [*censored*] as [*censored*] with "
                        "value = [true]"}},
        // A lone backslash at the end leaves nothing unfinished in the list:
        // the argument before it stays visible.
        UnfinishedCase{"NothingGathered",
                       "prog loose \\",
                       {"CommandLineArgs - failed to split command line, error: *censored*",
                        "CommandLineArgs - couldn't parse parameter [loose]"}}),
    [](const auto& info) { return CaseName(info, info.param.label); });

}  // namespace
