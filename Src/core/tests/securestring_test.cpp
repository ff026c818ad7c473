#include "core/security/securestring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

using ywCore::securestring;

// Counts calls and can be told to fail; enciphers by adding 1 to every byte so
// that enciphered and clear bytes differ.
class CountingProvider : public ywCore::ICryptoProvider {
public:
    DWORD EncryptBytes(const std::vector<unsigned char>& input,
                       std::vector<unsigned char>& output) override {
        ++encrypts;
        if (fail_encrypt) return 5;
        output = input;
        for (auto& b : output) ++b;
        last_output = output.data();
        last_size = output.size();
        return 0;
    }
    DWORD DecryptBytes(const std::vector<unsigned char>& input,
                       std::vector<unsigned char>& output) override {
        ++decrypts;
        if (fail_decrypt) return 5;
        output = input;
        for (auto& b : output) --b;
        return 0;
    }
    int encrypts = 0;
    int decrypts = 0;
    bool fail_encrypt = false;
    bool fail_decrypt = false;
    const unsigned char* last_output = nullptr;
    std::size_t last_size = 0;
};

class SecureStringTest : public ::testing::Test {
protected:
    void SetUp() override {
        ywCore::SetCryptoProvider(std::make_shared<ywCore::Base64CryptoProvider>());
    }
    std::shared_ptr<CountingProvider> InstallCounting() {
        auto p = std::make_shared<CountingProvider>();
        ywCore::SetCryptoProvider(p);
        return p;
    }
};

TEST_F(SecureStringTest, StoredFormUnderDefaultProviderIsPlainBase64AndRoundTrips) {
    securestring s("abc");
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s.ToBase64(), "YWJj");
    EXPECT_STREQ(securestring::FromBase64("YWJj").c_str(), "abc");
    EXPECT_EQ(securestring("abcd").ToBase64(), "YWJjZA==");
    EXPECT_EQ(securestring("abcde").ToBase64(), "YWJjZGU=");
}

TEST_F(SecureStringTest, StoredFormRoundTripsThroughAnyProvider) {
    auto provider = InstallCounting();
    securestring s("p@ss w0rd");
    const std::string stored = s.ToBase64();
    EXPECT_NE(stored, securestring().ToBase64());
    securestring back = securestring::FromBase64(stored);
    EXPECT_EQ(back.size(), s.size());
    EXPECT_STREQ(back.c_str(), "p@ss w0rd");
    // The stored form itself never passes through the provider.
    EXPECT_EQ(provider->encrypts, 1);
    EXPECT_EQ(provider->decrypts, 1);
}

TEST_F(SecureStringTest, NullTextThrowsInvalidArgument) {
    try {
        securestring s(nullptr);
        FAIL() << "no exception";
    } catch (const ywException& e) {
        EXPECT_EQ(e.GetErrorCode(), 22u);
        EXPECT_STREQ(e.what(), "securestring::securestring string to encrypt cannot be NULL");
    }
}

TEST_F(SecureStringTest, EmptyTextMakesNoProviderCall) {
    auto provider = InstallCounting();
    securestring s("");
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.ToBase64(), "");
    EXPECT_EQ(provider->encrypts, 0);
}

TEST_F(SecureStringTest, FromBase64CountsEveryPadCharacter) {
    struct Case {
        const char* stored;
        std::string bytes;
    };
    const Case cases[] = {
        {"QUI=", std::string("AB")},
        {"QQ==", std::string("A")},
        {"QQ==QQ==", std::string("A\0", 2)},
        {"", std::string()},
    };
    for (const auto& c : cases) {
        securestring s = securestring::FromBase64(c.stored);
        EXPECT_EQ(s.size(), c.bytes.size()) << c.stored;
        EXPECT_EQ(s.decrypted().str(), c.bytes) << c.stored;
    }
}

TEST_F(SecureStringTest, FromBase64RefusesCharactersOutsideTheAlphabet) {
    EXPECT_ANY_THROW(securestring::FromBase64("QU*="));
}

TEST_F(SecureStringTest, ClearWipesClearTextAndOverwritesEnciphered) {
    auto provider = InstallCounting();
    securestring s("secret");
    ASSERT_EQ(provider->last_size, 6u);
    const unsigned char* enciphered = provider->last_output;
    const char* clear = s.c_str();
    ASSERT_STREQ(clear, "secret");

    s.clear();
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(clear[0], '\0');
    for (int i = 1; i < 6; ++i) EXPECT_EQ(clear[i], '?') << i;
    // The storage of the enciphered bytes is still owned by s (clear keeps
    // its capacity) and must hold nothing of the secret.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(enciphered[i], 0) << i;
}

TEST_F(SecureStringTest, WipeKeepsEncipheredBytes) {
    securestring s("abc");
    EXPECT_STREQ(s.c_str(), "abc");
    s.wipe();
    EXPECT_EQ(s.str(), "");
    EXPECT_EQ(s.size(), 3u);
    EXPECT_STREQ(s.c_str(), "abc");
}

TEST_F(SecureStringTest, EveryCStrDeciphersAgain) {
    auto provider = InstallCounting();
    securestring s("abc");
    s.c_str();
    s.c_str();
    EXPECT_EQ(provider->decrypts, 2);
}

TEST_F(SecureStringTest, ProviderFailuresAreLoggedAndLeaveNoClearText) {
    zvtest::StartLogCapture(ywCore::logger::error);
    auto provider = InstallCounting();
    securestring s("abc");
    provider->fail_decrypt = true;
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(
        zvtest::LinesContaining("void ywCore::securestring::decrypt() - failed to dencrypt data",
                                zvtest::Part::Full)
            .size(),
        1u);

    provider->fail_encrypt = true;
    securestring t("xyz");
    EXPECT_EQ(t.str(), "");
    EXPECT_EQ(
        zvtest::LinesContaining("void ywCore::securestring::encrypt() - failed to encrypt data.",
                                zvtest::Part::Full)
            .size(),
        1u);
}

// Callers that must not go on with an empty text in place of a secret
// learn of the provider's refusal.
TEST_F(SecureStringTest, TryDecryptTellsTheProvidersRefusal) {
    auto provider = InstallCounting();
    securestring s("abc");
    EXPECT_EQ(0u, s.try_decrypt());
    EXPECT_EQ("abc", s.str());
    provider->fail_decrypt = true;
    EXPECT_EQ(5u, s.try_decrypt());
    EXPECT_EQ("", s.str());
}

TEST_F(SecureStringTest, ProviderExceptionPassesAndReleasesTheLock) {
    class Throwing : public CountingProvider {
    public:
        DWORD EncryptBytes(const std::vector<unsigned char>&,
                           std::vector<unsigned char>&) override {
            throw std::runtime_error("provider broke");
        }
    };
    ywCore::SetCryptoProvider(std::make_shared<Throwing>());
    EXPECT_THROW(securestring("abc"), std::runtime_error);
    // The provider lock was released: another thread can take it.
    std::thread other(
        [] { ywCore::SetCryptoProvider(std::make_shared<ywCore::Base64CryptoProvider>()); });
    other.join();
    EXPECT_EQ(securestring("abc").ToBase64(), "YWJj");
}

TEST(SecureStringProvider, FirstUseInstallsTheDefaultAndKeepsIt) {
    auto first = ywCore::GetCryptoProvider();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(dynamic_cast<ywCore::Base64CryptoProvider*>(first.get()), nullptr);
    EXPECT_EQ(ywCore::GetCryptoProvider(), first);

    auto replacement = std::make_shared<CountingProvider>();
    ywCore::SetCryptoProvider(replacement);
    EXPECT_EQ(ywCore::GetCryptoProvider(), replacement);
}

TEST(SecureStringProvider, EmptyProviderIsRefusedAndTheSlotKept) {
    auto kept = ywCore::GetCryptoProvider();
    try {
        ywCore::SetCryptoProvider(nullptr);
        FAIL() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 22u);
        EXPECT_STREQ(e.what(), "nullptr parameter passed");
    }
    EXPECT_EQ(ywCore::GetCryptoProvider(), kept);
}

TEST_F(SecureStringTest, CopiesAndSelfAssignmentKeepTheValue) {
    securestring s("abc");
    securestring copy(s);
    EXPECT_STREQ(copy.c_str(), "abc");
    securestring assigned;
    assigned = s;
    EXPECT_STREQ(assigned.c_str(), "abc");
    securestring& alias = s;
    s = alias;
    EXPECT_STREQ(s.c_str(), "abc");
    EXPECT_EQ(s.ToBase64(), "YWJj");
}

TEST_F(SecureStringTest, DefaultProviderLogsCountsButNeverTheSecret) {
    zvtest::StartLogCapture(ywCore::logger::verbose);
    securestring s("s3cr3t-value");
    s.c_str();
    s.wipe();
    EXPECT_EQ(
        zvtest::LinesContaining("Base64CryptoProvider::EncryptBytes(", zvtest::Part::Full).size(),
        1u);
    EXPECT_TRUE(zvtest::AnyLogContains(" - encrypting [12] bytes", zvtest::Part::Full));
    EXPECT_TRUE(zvtest::AnyLogContains(" - decrypting [12] bytes", zvtest::Part::Full));
    EXPECT_FALSE(zvtest::AnyLogContains("s3cr3t", zvtest::Part::Full));
}

// A provider made from two file names, failing for one of them.
class FileProvider : public ywCore::Base64CryptoProvider {
public:
    FileProvider(const utf_string& certificate, const utf_string& key) {
        if (certificate == "missing.pem") throw ywException(2, "no such certificate [" + key + "]");
    }
};

TEST_F(SecureStringTest, ProviderFromFileInstallsOrReportsTheGuardCode) {
    zvtest::StartLogCapture(ywCore::logger::error);
    auto before = ywCore::GetCryptoProvider();
    EXPECT_EQ(securestring::SetCryptoProviderFromFile<FileProvider>("missing.pem", "k.pem"), 2u);
    EXPECT_EQ(ywCore::GetCryptoProvider(), before);
    auto lines = zvtest::LinesContaining(" - exception : ", zvtest::Part::Full);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("no such certificate [k.pem]"), std::string::npos);

    EXPECT_EQ(securestring::SetCryptoProviderFromFile<FileProvider>("cert.pem", "k.pem"), 0u);
    EXPECT_NE(dynamic_cast<FileProvider*>(ywCore::GetCryptoProvider().get()), nullptr);
}

}  // namespace
