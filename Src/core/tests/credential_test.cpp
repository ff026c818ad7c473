#include "core/security/credential.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using ywCore::credential;

class CredentialTest : public ::testing::Test {
protected:
    void SetUp() override {
        ywCore::SetCryptoProvider(std::make_shared<ywCore::Base64CryptoProvider>());
    }
};

TEST_F(CredentialTest, AccountNameSplitsAtTheFirstBackslash) {
    struct Case {
        const char* account;
        const char* domain;
        const char* user;
    };
    const Case cases[] = {
        {"dom\\user", "dom", "user"},           {"user", "", "user"},   {"", "", ""},
        {"dom\\sub\\user", "dom", "sub\\user"}, {"\\user", "", "user"},
    };
    for (const auto& c : cases) {
        credential cred(c.account, "pw");
        ASSERT_TRUE(cred.IsValid()) << c.account;
        EXPECT_STREQ(cred.GetDomain(), c.domain) << c.account;
        EXPECT_STREQ(cred.GetUser(), c.user) << c.account;
        EXPECT_STREQ(cred.GetPassword(), "pw") << c.account;
    }
}

TEST_F(CredentialTest, NullArgumentsThrowTheirTexts) {
    const char* const account_text = "credential::credential() - invalid username or password.";
    const char* const set_text = "credential::set() - invalid domain, username, or password.";
    auto expect_throw = [](auto make, const char* text) {
        try {
            make();
            ADD_FAILURE() << "no exception for " << text;
        } catch (const ywException& e) {
            EXPECT_EQ(e.GetErrorCode(), 22u);
            EXPECT_STREQ(e.what(), text);
        }
    };
    expect_throw([] { credential c("dom\\user", nullptr); }, account_text);
    expect_throw([] { credential c(nullptr, "pw"); }, account_text);
    expect_throw([] { credential c(nullptr, "user", "pw"); }, set_text);
    expect_throw([] { credential c("dom", nullptr, "pw"); }, set_text);
    expect_throw([] { credential c("dom", "user", nullptr); }, set_text);
}

TEST_F(CredentialTest, FailedSetKeepsWhatTheCredentialHad) {
    credential cred("dom", "user", "pw");
    EXPECT_THROW(cred.set(nullptr, "other", "x"), ywException);
    EXPECT_STREQ(cred.GetDomain(), "dom");
    EXPECT_STREQ(cred.GetUser(), "user");
    EXPECT_STREQ(cred.GetPassword(), "pw");
}

TEST_F(CredentialTest, EncryptedPasswordIsTheStoredFormOfThePassword) {
    credential cred("dom\\user", "abc");
    EXPECT_EQ(cred.GetEncryptedPassword(), "YWJj");
    EXPECT_STREQ(ywCore::securestring::FromBase64(cred.GetEncryptedPassword()).c_str(), "abc");
}

TEST_F(CredentialTest, InvalidCredentialGivesEmptyTexts) {
    credential none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_STREQ(none.GetDomain(), "");
    EXPECT_STREQ(none.GetUser(), "");
    EXPECT_STREQ(none.GetPassword(), "");
    EXPECT_EQ(none.GetEncryptedPassword(), "");
    none.WipeClearTexts();
}

TEST_F(CredentialTest, WipedClearTextsAreDecipheredAgain) {
    credential cred("dom\\user", "pw");
    const char* user = cred.GetUser();
    ASSERT_STREQ(user, "user");
    cred.WipeClearTexts();
    EXPECT_EQ(user[0], '\0');
    EXPECT_STREQ(cred.GetUser(), "user");
}

// Counts enciphering calls, to show that copies encipher anew.
class CountingProvider : public ywCore::Base64CryptoProvider {
public:
    DWORD EncryptBytes(const std::vector<unsigned char>& input,
                       std::vector<unsigned char>& output) override {
        ++encrypts;
        return Base64CryptoProvider::EncryptBytes(input, output);
    }
    int encrypts = 0;
};

TEST_F(CredentialTest, CopiesReencipherAndWipeTheSource) {
    credential source("dom\\user", "pw");
    auto provider = std::make_shared<CountingProvider>();
    ywCore::SetCryptoProvider(provider);

    const char* source_password = source.GetPassword();
    credential copy(source);
    EXPECT_EQ(provider->encrypts, 3);
    EXPECT_EQ(source_password[0], '\0');
    EXPECT_STREQ(copy.GetDomain(), "dom");
    EXPECT_STREQ(copy.GetUser(), "user");
    EXPECT_STREQ(copy.GetPassword(), "pw");

    credential assigned("a", "b", "c");
    assigned = source;
    EXPECT_STREQ(assigned.GetUser(), "user");
    assigned = assigned;
    EXPECT_STREQ(assigned.GetPassword(), "pw");
}

TEST_F(CredentialTest, MovedFromCredentialIsInvalidAndCopiesOfItToo) {
    credential source("dom\\user", "pw");
    credential target(std::move(source));
    EXPECT_TRUE(target.IsValid());
    EXPECT_FALSE(source.IsValid());  // NOLINT(bugprone-use-after-move)
    credential copy(source);         // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(copy.IsValid());
    EXPECT_STREQ(copy.GetUser(), "");

    credential valid("x", "y", "z");
    valid = copy;
    EXPECT_FALSE(valid.IsValid());

    credential other;
    other.swap(target);
    EXPECT_TRUE(other.IsValid());
    EXPECT_FALSE(target.IsValid());
    EXPECT_STREQ(other.GetUser(), "user");
}

}  // namespace
