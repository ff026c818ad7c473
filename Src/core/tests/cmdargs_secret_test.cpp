// Which argument names hold secrets whose values are never shown.
#include <gtest/gtest.h>

#include "core/settings/CommandLineArgs.h"

namespace {

TEST(CmdArgsSecretNames, SecretNamesInAnyLetterCase) {
    for (const char* name : {"password",
                             "Password",
                             "PWD",
                             "pwd",
                             "ca_pwd",
                             "pwd_file",
                             "sharedSecret",
                             "SharedSecret",
                             "shared_secret_encrypted",
                             "proxy_password",
                             "proxy_password_encrypted",
                             "password_hex",
                             "cred_password",
                             "SecureStringCertPassword",
                             "passphrase",
                             "KeyPassphrase",
                             "key",
                             "privateKey",
                             "cipher_key",
                             "aes-key",
                             "key_hex",
                             "ENC.KEY"}) {
        EXPECT_TRUE(ywCore::IsSecretArgumentName(name)) << name;
    }
}

TEST(CmdArgsSecretNames, OrdinaryNames) {
    for (const char* name : {"", "loglevel", "logfilename", "debugConsole", "ini", "iniFile",
                             "user", "keyexists", "keyfile", "keys", "passport", "url"}) {
        EXPECT_FALSE(ywCore::IsSecretArgumentName(name)) << name;
    }
}

TEST(CmdArgsSecretNames, ShowableValueCensorsOnlySecrets) {
    EXPECT_EQ(ywCore::ShowableArgumentValue("ProxyPassword", "p@ss"), "*censored*");
    EXPECT_EQ(ywCore::ShowableArgumentValue("loglevel", "4"), "4");
}

}  // namespace
