#include "core/security/hash.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/security/ossl.h"
#include "core/text/codecs.h"
#include "log_capture.h"
#include "logfacade_capture.h"

namespace {

using zv::crypt::ossl::Hash;
using zv::crypt::ossl::HashImpl;
using zv::crypt::ossl::Provider;

std::string Hex(const std::vector<unsigned char>& digest) {
    return ywCore::BytesToHexString(digest.data(), digest.size(), false, false);
}

class HashTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_provider.fips = false;
        m_provider.initialize();
    }
    Provider m_provider;
};

TEST_F(HashTest, DigestOfNoInput) {
    struct Case {
        std::shared_ptr<Hash> hash;
        std::string hex;
    };
    const Case cases[] = {
        {Hash::sha256(m_provider),
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Hash::sha1(m_provider, true), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {Hash::sha1(m_provider, false), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {Hash::md5(m_provider, true), "d41d8cd98f00b204e9800998ecf8427e"},
        {Hash::md5(m_provider, false), "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex(c.hash->get()), c.hex);
}

TEST_F(HashTest, UpdatesInPiecesGiveTheDigestOfTheWhole) {
    auto hash = Hash::sha256(m_provider);
    hash->update("a", 1);
    hash->update("", 0);
    hash->update("bc", 2);
    EXPECT_EQ(Hex(hash->get()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(HashTest, SpentHashRefusesFurtherUse) {
    capture_test::StartFacadeCapture(200);
    auto hash = Hash::sha1(m_provider, true);
    EXPECT_EQ(hash->get().size(), 20u);
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0) {
                hash->get();
            } else {
                hash->update("x", 1);
            }
            FAIL() << "no exception";
        } catch (const std::string& e) {
            EXPECT_EQ(e, "Context is not initialized");
        }
    }
    auto lines = zvtest::LinesContaining(
        "void zv::crypt::ossl::HashImpl::assert_ready() const - Object not ready!",
        zvtest::Part::Full);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 50u);
}

TEST_F(HashTest, UnknownAlgorithmIsNotSupported) {
    capture_test::StartFacadeCapture(200);
    try {
        HashImpl impl(nullptr, "NO-SUCH-DIGEST");
        FAIL() << "no exception";
    } catch (const std::string& e) {
        EXPECT_EQ(e, "Algorithm is not supported");
    }
    auto lines = zvtest::LinesContaining(
        "zv::crypt::ossl::HashImpl::HashImpl(OSSL_LIB_CTX*, const char*) -  not available; ",
        zvtest::Part::Full);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 100u);
}

}  // namespace
