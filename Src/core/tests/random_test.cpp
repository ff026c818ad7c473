#include "core/security/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

const std::string kLower = "abcdefghijklmnopqrstuvwxyz";
const std::string kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kDigits = "1234567890";
const std::string kSymbols = "*$-+?_&=!%{}/";
const std::string kSecretAlphabet =
    kLower + kUpper + kDigits + "!@#$%^&*()`~-_=+[{]{\\|;:'\",<.>/?";

int ClassOf(char c) {
    if (kLower.find(c) != std::string::npos) return 0;
    if (kUpper.find(c) != std::string::npos) return 1;
    if (kDigits.find(c) != std::string::npos) return 2;
    if (kSymbols.find(c) != std::string::npos) return 3;
    return -1;
}

std::string Clear(ywCore::securestring s) {
    return s.decrypted().str();
}

class RandomTest : public ::testing::Test {
protected:
    void SetUp() override {
        ywCore::SetCryptoProvider(std::make_shared<ywCore::Base64CryptoProvider>());
        ywCore::CryptoRandom::destroy();
    }
    void TearDown() override {
        ywCore::SetSecretRandomSource(nullptr);
        ywCore::CryptoRandom::destroy();
    }
};

TEST_F(RandomTest, RandomizeValueStaysInItsRangeAndCoversIt) {
    struct Case {
        DWORD value;
        DWORD low;
        DWORD high;
    };
    const Case cases[] = {{0, 0, 0}, {1, 0, 2}, {5, 4, 6},
                          {6, 5, 8}, {7, 6, 9}, {5000, 3750, 6250}};
    for (const auto& c : cases) {
        std::set<DWORD> seen;
        for (int i = 0; i < 3000; ++i) {
            const DWORD v = ywCore::RandomizeValue(c.value);
            ASSERT_GE(v, c.low) << c.value;
            ASSERT_LE(v, c.high) << c.value;
            seen.insert(v);
        }
        if (c.high - c.low < 10) {
            EXPECT_EQ(seen.size(), c.high - c.low + 1) << c.value;
        }
    }
}

TEST_F(RandomTest, RandomizeValueOfHugeValuesDoesNotWrap) {
    const DWORD max = std::numeric_limits<DWORD>::max();
    for (int i = 0; i < 100; ++i) EXPECT_GE(ywCore::RandomizeValue(max), max - max / 4);
}

TEST_F(RandomTest, UnavailableDeviceFallsBackForTimeoutsAndSaysSoOnce) {
    zvtest::StartLogCapture(ywCore::logger::warning);
    ywCore::CryptoRandom::instance()->Close();
    std::set<std::uint64_t> values;
    for (int i = 0; i < 50; ++i) values.insert(ywCore::CryptoRandom::GetRandom());
    EXPECT_GT(values.size(), 1u);
    for (int i = 0; i < 100; ++i) {
        const DWORD v = ywCore::RandomizeValue(5000);
        EXPECT_GE(v, 3750u);
        EXPECT_LE(v, 6250u);
    }
    EXPECT_EQ(zvtest::LinesContaining("using rand()", zvtest::Part::Full).size(), 1u);
}

TEST_F(RandomTest, DeviceReadsAreReportedByReadBytes) {
    auto* random = ywCore::CryptoRandom::instance();
    EXPECT_EQ(random->GetStatus(), 0);
    unsigned char buffer[16] = {};
    EXPECT_EQ(random->ReadBytes(sizeof(buffer), buffer), 0);
    random->Close();
    EXPECT_EQ(random->ReadBytes(sizeof(buffer), buffer), 5);
}

TEST_F(RandomTest, SecretUsesTheAlphabetAndNeverAClosingBrace) {
    EXPECT_EQ(ywCore::CreateRandomSecret(0).size(), 0u);
    std::set<char> seen;
    for (int i = 0; i < 300; ++i) {
        const std::string secret = Clear(ywCore::CreateRandomSecret(31));
        ASSERT_EQ(secret.size(), 31u);
        for (char c : secret) {
            ASSERT_NE(kSecretAlphabet.find(c), std::string::npos) << c;
            seen.insert(c);
        }
        ASSERT_EQ(secret.find('}'), std::string::npos);
    }
    EXPECT_EQ(seen.size(), 93u);  // every distinct character turns up
}

TEST_F(RandomTest, PasswordGroupsHoldOneCharacterOfEachClass) {
    for (int i = 0; i < 200; ++i) {
        const std::string pw = Clear(ywCore::CreateRandomPassword(8, 8));
        ASSERT_EQ(pw.size(), 8u);
        for (std::size_t group = 0; group < 8; group += 4) {
            std::vector<int> classes;
            for (std::size_t j = group; j < group + 4; ++j) classes.push_back(ClassOf(pw[j]));
            std::sort(classes.begin(), classes.end());
            ASSERT_EQ(classes, (std::vector<int>{0, 1, 2, 3})) << pw;
        }
    }
}

TEST_F(RandomTest, PasswordUsesUpAClassBeforeRepeatingIt) {
    const std::string pw = Clear(ywCore::CreateRandomPassword(104, 104));
    ASSERT_EQ(pw.size(), 104u);
    std::map<char, int> counts;
    for (char c : pw) ++counts[c];
    for (char c : kLower + kUpper) EXPECT_EQ(counts[c], 1) << c;
    for (char c : kSymbols) EXPECT_EQ(counts[c], 2) << c;
    int digits = 0;
    for (char c : kDigits) digits += counts[c];
    EXPECT_EQ(digits, 26);
    for (char c : kDigits) EXPECT_GE(counts[c], 2) << c;
}

TEST_F(RandomTest, PasswordLengthLiesBetweenTheBounds) {
    std::set<std::size_t> lengths;
    for (int i = 0; i < 400; ++i) {
        const std::size_t n = Clear(ywCore::CreateRandomPassword(6, 9)).size();
        ASSERT_GE(n, 6u);
        ASSERT_LE(n, 9u);
        lengths.insert(n);
    }
    EXPECT_EQ(lengths.size(), 4u);
    EXPECT_EQ(ywCore::CreateRandomPassword(5, 3).size(), 0u);
    EXPECT_EQ(ywCore::CreateRandomPassword(0, 10).size(), 0u);
}

bool NoEntropy(unsigned char*, std::size_t) {
    return false;
}

TEST_F(RandomTest, SecretsFailWithoutEntropyInsteadOfFallingBack) {
    ywCore::SetSecretRandomSource(&NoEntropy);
    // Even with the weak fall-back in use for time-outs.
    ywCore::CryptoRandom::instance()->Close();
    for (auto make :
         {+[] { ywCore::CreateRandomSecret(31); }, +[] { ywCore::CreateRandomPassword(8, 16); },
          +[] { ywCore::GenerateRandomSecureString(31); }}) {
        try {
            make();
            ADD_FAILURE() << "no exception";
        } catch (const ywException& e) {
            EXPECT_EQ(e.GetErrorCode(), 5u);
            EXPECT_NE(std::string(e.what()).find("random"), std::string::npos) << e.what();
        }
    }
}

// Hands out a fixed script of bytes, over and over.
std::vector<unsigned char>& Script() {
    static std::vector<unsigned char> script;
    return script;
}
bool ScriptedSource(unsigned char* buffer, std::size_t length) {
    static std::size_t next = 0;
    for (std::size_t i = 0; i < length; ++i) buffer[i] = Script()[next++ % Script().size()];
    return true;
}

TEST_F(RandomTest, SecretDrawsRejectValuesThatWouldBiasTheAlphabet) {
    // 94 positions: bytes from 188 on fall into the incomplete last round and
    // are drawn again; 250 taken modulo 94 would give position 62 ('!').
    Script() = {250, 200, 188, 5};
    ywCore::SetSecretRandomSource(&ScriptedSource);
    EXPECT_EQ(Clear(ywCore::CreateRandomSecret(1)), "f");
    EXPECT_EQ(Clear(ywCore::CreateRandomSecret(3)), "fff");
}

TEST_F(RandomTest, SecureStringCoversThePrintableRangeEvenly) {
    EXPECT_EQ(ywCore::GenerateRandomSecureString(0).size(), 0u);
    std::set<char> seen;
    for (int i = 0; i < 300; ++i) {
        const std::string secret = Clear(ywCore::GenerateRandomSecureString(31));
        ASSERT_EQ(secret.size(), 31u);
        for (char c : secret) {
            ASSERT_GE(c, '!');
            ASSERT_LE(c, '~');
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), 94u);
    // Bytes from 188 on would favour the first characters and are drawn
    // again: 250, 200 and 188 are skipped, 5 gives '!' + 5.
    Script() = {250, 200, 188, 5};
    ywCore::SetSecretRandomSource(&ScriptedSource);
    EXPECT_EQ(Clear(ywCore::GenerateRandomSecureString(2)), "&&");
}

TEST_F(RandomTest, SecureStringFromCharsZeroesTheBuffer) {
    char buffer[] = "hunter2";
    EXPECT_EQ(Clear(ywCore::SecureStringFromChars(buffer)), "hunter2");
    for (char c : buffer) EXPECT_EQ(c, '\0');
    char empty[] = "";
    EXPECT_EQ(ywCore::SecureStringFromChars(empty).size(), 0u);
}

}  // namespace
