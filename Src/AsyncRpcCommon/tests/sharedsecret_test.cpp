// Digest comparison and secrets of the shared-secret authentication.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "AsyncRpcCommon/service/SharedSecretAuthenticator.h"
#include "rpc_test_support.h"

namespace {

using ywAsyncRpcCommon::SharedSecretAuthenticator;

using SharedSecretTest = rpctest::RpcTest;

TEST_F(SharedSecretTest, HashCompareNeedsTheSameBytesAndNeverMatchesEmpty) {
    struct Case {
        const char* expected;
        const char* presented;
        bool result;
    };
    const Case cases[] = {
        {"q83vEjRWeJA=", "q83vEjRWeJA=", true},
        {"q83vEjRWeJA=", "Q83vEjRWeJA=", false},
        {"q83vEjRWeJA=", "q83vEjRWeJA=\n", false},
        {"q83vEjRWeJA=", "", false},
        {"", "", false},
        {"", "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SharedSecretAuthenticator::HashCompare(c.expected, c.presented), c.result)
            << c.expected << " / " << c.presented;
    }
    // The log shows lengths, never a digest.
    EXPECT_TRUE(zvtest::AnyLogContains(
        "hash compared, expected length [12], presented length [12], returns [1]"));
    EXPECT_TRUE(zvtest::AnyLogContains(
        "hash compared, expected length [0], presented length [0], returns [0]"));
    EXPECT_FALSE(zvtest::AnyLogContains("q83v"));
}

TEST_F(SharedSecretTest, AppendBytesConcatenates) {
    std::vector<unsigned char> bytes;
    SharedSecretAuthenticator::AppendBytes(bytes, "ab");
    SharedSecretAuthenticator::AppendBytes(bytes, "");
    SharedSecretAuthenticator::AppendBytes(bytes, "c");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
}

TEST_F(SharedSecretTest, GeneratedSecretsHaveTheLengthAndDiffer) {
    // The character range is the random source's own test.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        ywCore::securestring secret = SharedSecretAuthenticator::GenerateSecret(31);
        seen.insert(secret.decrypted().str());
    }
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(seen.begin()->size(), 31u);
}

}  // namespace
