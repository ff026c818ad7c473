// The texts that identify a certificate, signature hashes and DER
// conversions.
#include "CertMgtX509/x509Helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "cert_fixtures.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using zvCertMgtX509::OpenSSLHelpers;

class X509Helpers : public zvtest::FreshLogCaptureTest {};

TEST_F(X509Helpers, ThumbprintIsTheToolsSha1FingerprintInLowerCaseWithoutColons) {
    SKIP_WITHOUT_OPENSSL_TOOL();
    const auto& f = certtest::Get();
    zvtest::TempFolder folder("x509helpers_test");
    const std::string path = folder.str("agent.pem");
    zvtest::WriteFile(path, certtest::PemOf(f.agent.get()));

    const auto tool =
        certtest::RunOpenSSL({"x509", "-in", path, "-noout", "-fingerprint", "-sha1"});
    ASSERT_EQ(tool.exitCode, 0) << tool.output;
    // "SHA1 Fingerprint=AB:CD:..."
    std::string expected = tool.output.substr(tool.output.find('=') + 1);
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [](unsigned char c) { return c == ':' || std::isspace(c) != 0; }),
                   expected.end());
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    const std::string thumbprint = OpenSSLHelpers::x509_fingerprint(f.agent.get());
    EXPECT_EQ(thumbprint.size(), 40u);
    EXPECT_EQ(thumbprint, expected);
    EXPECT_TRUE(
        zvtest::AnyLogContains("returned a length of [20] bytes, Thumbprint [" + thumbprint + "]"));
}

struct SerialCase {
    std::vector<unsigned char> content;
    bool negative;
    const char* text;
};

TEST_F(X509Helpers, SerialNumberTextIsLowerCaseHexOfWholeBytes) {
    const auto& f = certtest::Get();
    const SerialCase cases[] = {
        {{0x00, 0xC0, 0xFF, 0xEE}, false, "c0ffee"},
        {{0x01}, false, "01"},
        {{0x00}, false, "0"},
        // A negative serial number shows its two's complement.
        {{0x01}, true, "ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto cert = certtest::MakeCertificate(
            {{{"CN", "Serial"}}, c.content, c.negative, f.otherKey.get()});
        EXPECT_EQ(OpenSSLHelpers::x509_serial_number(cert.get()), c.text);
    }
}

struct NameCase {
    certtest::NameEntries entries;
    const char* text;
};

TEST_F(X509Helpers, SubjectAndIssuerLoseTheFirstCommonNameLabel) {
    const auto& f = certtest::Get();
    const NameCase cases[] = {
        {{{"CN", "Agent"}}, "Agent"},
        {{{"C", "US"}, {"CN", "Agent"}}, "/C=USAgent"},
        {{{"C", "US"}, {"O", "Org"}, {"CN", "Host"}}, "/C=US/O=OrgHost"},
        {{{"C", "US"}, {"O", "Org"}}, "/C=US/O=Org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Self-signed: the issuer is the same name.
        const auto cert = certtest::MakeCertificate({c.entries, {0x01}, false, f.otherKey.get()});
        EXPECT_EQ(OpenSSLHelpers::x509_subject(cert.get()), c.text);
        EXPECT_EQ(OpenSSLHelpers::x509_issuer(cert.get()), c.text);
    }
    EXPECT_EQ(OpenSSLHelpers::x509_issuer(f.agent.get()), "/O=YarrowenYarrowen CA (A1)");
    EXPECT_TRUE(zvtest::AnyLogContains("Issued by [/O=Yarrowen/CN=Yarrowen CA (A1)]"));
}

TEST_F(X509Helpers, TextsOfANullCertificateAreEmpty) {
    EXPECT_EQ(OpenSSLHelpers::x509_fingerprint(nullptr), "");
    EXPECT_EQ(OpenSSLHelpers::x509_serial_number(nullptr), "");
    EXPECT_EQ(OpenSSLHelpers::x509_subject(nullptr), "");
    EXPECT_EQ(OpenSSLHelpers::x509_issuer(nullptr), "");
}

TEST_F(X509Helpers, SignatureHashesMapToDigestsAndSizes) {
    const struct {
        int value;
        const EVP_MD* digest;
        int size;
    } cases[] = {
        {0, EVP_sha1(), 20},
        {1, EVP_sha256(), 32},
        {2, EVP_sha384(), 48},
        {3, EVP_sha512(), 64},
        // Outside the table: the default hash, SHA-384, and no size.
        {4, EVP_sha384(), -1},
        {-1, EVP_sha384(), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        zvtest::ClearLog();
        const auto value = static_cast<ywCertMgmt::SignAlg_t>(c.value);
        EXPECT_EQ(OpenSSLHelpers::GetAlgId(value), c.digest);
        EXPECT_EQ(OpenSSLHelpers::GetHashSize(value), c.size);
        const bool outside = c.size < 0;
        const auto warnings = zvtest::LinesContaining("Invalid signing alrorithm [" +
                                                      std::to_string(c.value) + ", using default");
        EXPECT_EQ(warnings.size(), outside ? 1u : 0u);
        if (outside) {
            EXPECT_EQ(warnings[0].level, ywCore::logger::warning);
        }
        EXPECT_EQ(zvtest::AnyLogContains("unknown SignAlgo_t [" + std::to_string(c.value) + "]"),
                  outside);
    }
    EXPECT_EQ(OpenSSLHelpers::GetDefaultAlgId(), EVP_sha384());
}

TEST_F(X509Helpers, SignatureAlgorithmOfACertificate) {
    const auto& f = certtest::Get();
    auto algorithm = static_cast<ywCertMgmt::SignAlg_t>(-7);
    EXPECT_TRUE(OpenSSLHelpers::x509_SignAlg(f.agent.get(), algorithm));
    EXPECT_EQ(algorithm, ywCertMgmt::SignAlg_SHA256);

    const auto sha512 = certtest::MakeCertificate(
        {{{"CN", "Sha512"}}, {0x01}, false, f.otherKey.get(), nullptr, nullptr, EVP_sha512()});
    EXPECT_TRUE(OpenSSLHelpers::x509_SignAlg(sha512.get(), algorithm));
    EXPECT_EQ(algorithm, ywCertMgmt::SignAlg_SHA512);

    const auto ecKey = certtest::NewEcKey();
    const auto ec = certtest::MakeCertificate({{{"CN", "Ec"}}, {0x01}, false, ecKey.get()});
    algorithm = ywCertMgmt::SignAlg_SHA1;
    EXPECT_FALSE(OpenSSLHelpers::x509_SignAlg(ec.get(), algorithm));
    EXPECT_EQ(algorithm, ywCertMgmt::SignAlg_SHA1);
    EXPECT_TRUE(zvtest::AnyLogContains("unsupported signature algorithm [ecdsa-with-SHA256]"));

    EXPECT_FALSE(OpenSSLHelpers::x509_SignAlg(nullptr, algorithm));
    EXPECT_TRUE(zvtest::AnyLogContains("nullptr passed."));
}

TEST_F(X509Helpers, DerConversionsRoundTrip) {
    const auto& f = certtest::Get();
    const auto der = OpenSSLHelpers::X509_to_DER(f.agent.get());
    ASSERT_FALSE(der.empty());
    const certtest::X509Ptr back(OpenSSLHelpers::DER_to_X509(der));
    EXPECT_TRUE(certtest::SameCertificate(back.get(), f.agent.get()));

    const auto keyDer = OpenSSLHelpers::EVP_PKEY_to_DER(f.agentKey.get());
    ASSERT_FALSE(keyDer.empty());
    const certtest::PkeyPtr key(OpenSSLHelpers::DER_to_EVP_PKEY(keyDer));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), f.agentKey.get()), 1);

    // Bytes that are no certificate or key give null; empty vectors too.
    EXPECT_EQ(OpenSSLHelpers::DER_to_X509(keyDer), nullptr);
    EXPECT_EQ(OpenSSLHelpers::DER_to_EVP_PKEY(der), nullptr);
    EXPECT_EQ(OpenSSLHelpers::DER_to_X509(std::vector<unsigned char>()), nullptr);

    EXPECT_TRUE(OpenSSLHelpers::X509_to_DER(nullptr).empty());
    EXPECT_TRUE(zvtest::AnyLogContains("passed empty certificate. Can't convert to DER!"));
    EXPECT_TRUE(OpenSSLHelpers::EVP_PKEY_to_DER(nullptr).empty());
    EXPECT_TRUE(zvtest::AnyLogContains("passed empty private key. Can't convert to DER!"));
}

}  // namespace
