// Which argument names hold secrets whose values are never shown.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "case_name.h"
#include "core/settings/CommandLineArgs.h"

namespace {

using zvtest::CaseName;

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
        NameCase{"passphrase", true}, NameCase{"KeyPassphrase", true},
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
        NameCase{"passport", false}, NameCase{"url", false}),
    [](const auto& info) { return CaseName(info, info.param.name); });

TEST(CmdArgsSecretValue, ShowableValueCensorsOnlySecrets) {
    EXPECT_EQ(ywCore::ShowableArgumentValue("ProxyPassword", "p@ss"), "*censored*");
    EXPECT_EQ(ywCore::ShowableArgumentValue("aesKeyBase64", "AAAA"), "*censored*");
    EXPECT_EQ(ywCore::ShowableArgumentValue("loglevel", "4"), "4");
}

}  // namespace
