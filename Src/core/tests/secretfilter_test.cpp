// The one rule for which values are shown as "*censored*".
#include "core/settings/SecretFilter.h"

#include <gtest/gtest.h>

namespace {

struct SecretCase {
    const char* key;
    const char* messageType;
    bool secret;
};

TEST(SecretFilter, KeysAndConfigurationMessagesAreSecret) {
    const SecretCase cases[] = {
        {"Password", "", true},
        {"proxy_pwd", "Ping", true},
        {"sharedSecret", "", true},
        {"passphrase", "", true},
        {"privateKey", "", true},
        {"MessageData", "GetAgentConfigData", true},
        {"messagedata", "setagentconfigdata", true},
        {"MessageData", "AddJob", true},
        {"MessageData", "updatejob", true},
        {"MessageData", "RemoveJob", false},
        {"MessageData", "GetAgentDetails", false},
        {"MessageData", "", false},
        {"MessageType", "GetAgentConfigData", false},
        {"keyboard", "", false},
        {"Timeout", "SetAgentConfigData", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ywCore::IsSecretProperty(c.key, c.messageType), c.secret)
            << c.key << " / " << c.messageType;
    }
}

}  // namespace
