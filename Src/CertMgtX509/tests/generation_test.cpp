// Generation of RSA keys, serial numbers, certificates and PKCS#12
// structures, checked from the outside with the openssl tool.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509v3.h>

#include <string>

#include "CertMgtX509/x509FileHelpers.h"
#include "CertMgtX509/x509Helpers.h"
#include "cert_fixtures.h"
#include "core/errors/exceptions.h"
#include "core/security/securestring.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using zvCertMgtX509::OpenSSLHelpers;

class Generation : public zvtest::FreshLogCaptureTest {
protected:
    // One generated key per process: generation takes a while.
    static EVP_PKEY* Key() {
        static const certtest::PkeyPtr key(OpenSSLHelpers::GenerateRSAKey(2048));
        return key.get();
    }
    static EVP_PKEY* IssuerKey() {
        static const certtest::PkeyPtr key(OpenSSLHelpers::GenerateRSAKey(2048));
        return key.get();
    }
    std::string WritePem(const std::string& name, X509* certificate) {
        const std::string path = folder.str(name);
        zvtest::WriteFile(path, certtest::PemOf(certificate));
        return path;
    }

    zvtest::TempFolder folder{"generation_test"};
};

// Runs the call and returns the w32_exception's code and text (code 0 when
// nothing was thrown).
template <class Call>
std::pair<DWORD, std::string> Thrown(Call call) {
    try {
        call();
    } catch (const w32_exception& e) {
        return {e.GetErrorCode(), e.what()};
    }
    return {0, ""};
}

TEST_F(Generation, RsaKeyHasTheBitsAndTheUsualExponent) {
    EVP_PKEY* key = Key();
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(key, "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);
}

TEST_F(Generation, KeysBelowTheMinimumAreRefused) {
    const struct {
        int bits;
        const char* logged;
    } cases[] = {
        {0, "Number of bits should be valid unsigned integer value (bits > 0)"},
        {-1, "Number of bits should be valid unsigned integer value (bits > 0)"},
        {1, "Number of bits [1] is below the minimum [2048]"},
        {1024, "Number of bits [1024] is below the minimum [2048]"},
        {2047, "Number of bits [2047] is below the minimum [2048]"},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        const auto thrown = Thrown([&] { OpenSSLHelpers::GenerateRSAKey(c.bits); });
        EXPECT_EQ(thrown.first, 6u) << c.bits;
        EXPECT_EQ(thrown.second, "GenerateRSAKey() failed.") << c.bits;
        const auto lines = zvtest::LinesContaining(c.logged);
        ASSERT_EQ(lines.size(), 1u) << c.bits;
        EXPECT_EQ(lines[0].level, ywCore::logger::error);
    }
}

TEST_F(Generation, SerialNumbersHaveTheTopBitSetAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        const std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> serial(
            OpenSSLHelpers::GenerateSerialNumber(64), &ASN1_INTEGER_free);
        ASSERT_NE(serial, nullptr);
        const std::unique_ptr<BIGNUM, decltype(&BN_free)> number(
            ASN1_INTEGER_to_BN(serial.get(), nullptr), &BN_free);
        EXPECT_EQ(BN_num_bits(number.get()), 64);
        EXPECT_FALSE(BN_is_negative(number.get()));
        char* hex = BN_bn2hex(number.get());
        seen.insert(hex);
        OPENSSL_free(hex);
    }
    EXPECT_EQ(seen.size(), 16u);

    for (const int bits : {0, -1}) {
        const auto thrown = Thrown([&] { OpenSSLHelpers::GenerateSerialNumber(bits); });
        EXPECT_EQ(thrown.first, 6u) << bits;
        EXPECT_EQ(thrown.second, "BN_rand() failed.") << bits;
    }
    EXPECT_TRUE(zvtest::AnyLogContains("BN_rand() failed, error ["));
}

TEST_F(Generation, SelfSignedCertificateAsTheToolSeesIt) {
    SKIP_WITHOUT_OPENSSL_TOOL();
    const certtest::X509Ptr certificate(
        OpenSSLHelpers::GenerateX509(Key(), "CN=Host", "CN=Host", nullptr, EVP_sha256()));
    ASSERT_NE(certificate, nullptr);
    const std::string path = WritePem("host.pem", certificate.get());

    const auto text = certtest::RunOpenSSL({"x509", "-in", path, "-noout", "-text"});
    ASSERT_EQ(text.exitCode, 0) << text.output;
    EXPECT_NE(text.output.find("Version: 3 (0x2)"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Issuer: CN = Host\n"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Subject: CN = Host\n"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("sha256WithRSAEncryption"), std::string::npos);
    EXPECT_EQ(text.output.find("X509v3"), std::string::npos) << "no extensions";
    EXPECT_EQ(X509_get_ext_count(certificate.get()), 0);

    // Valid from now for 14,610 days to the second.
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                             X509_get0_notAfter(certificate.get())),
              1);
    EXPECT_EQ(days, 14610);
    EXPECT_EQ(seconds, 0);
    EXPECT_LE(std::abs(X509_cmp_current_time(X509_get0_notBefore(certificate.get()))), 1);

    // A 64-bit serial number with its top bit set: 16 hexadecimal digits.
    const std::string serial = OpenSSLHelpers::x509_serial_number(certificate.get());
    ASSERT_EQ(serial.size(), 16u);
    EXPECT_GE(std::stoi(serial.substr(0, 1), nullptr, 16), 8);

    const auto verify = certtest::RunOpenSSL({"verify", "-CAfile", path, path});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
}

TEST_F(Generation, IssuerKeySignsAndTheCommonNameLabelGoesOnce) {
    SKIP_WITHOUT_OPENSSL_TOOL();
    const certtest::X509Ptr issuer(
        OpenSSLHelpers::GenerateX509(IssuerKey(), "CN=Issuer", "CN=Issuer", nullptr,
                                     EVP_sha384()));
    const certtest::X509Ptr leaf(
        OpenSSLHelpers::GenerateX509(Key(), "X-CN=Y", "Leaf CN=A CN=B", IssuerKey(),
                                     EVP_sha384()));
    ASSERT_TRUE(issuer && leaf);
    EXPECT_EQ(X509_verify(leaf.get(), IssuerKey()), 1);
    EXPECT_EQ(X509_verify(leaf.get(), Key()), 0);
    EXPECT_EQ(OpenSSLHelpers::x509_issuer(leaf.get()), "X-Y");
    EXPECT_EQ(OpenSSLHelpers::x509_subject(leaf.get()), "Leaf A CN=B");

    // The generated issuer is no CA (no extensions), so the tool refuses the
    // chain, even when the issuer names match.
    const certtest::X509Ptr named(
        OpenSSLHelpers::GenerateX509(Key(), "CN=Issuer", "CN=Leaf", IssuerKey(), EVP_sha384()));
    const auto verify = certtest::RunOpenSSL(
        {"verify", "-CAfile", WritePem("issuer.pem", issuer.get()), WritePem("leaf.pem", named.get())});
    EXPECT_NE(verify.exitCode, 0) << verify.output;
}

TEST_F(Generation, EveryFailedStepThrowsWithOpenSSLsErrors) {
    // A null key now fails where the key is set, not at signing.
    auto thrown = Thrown(
        [] { OpenSSLHelpers::GenerateX509(nullptr, "CN=A", "CN=A", nullptr, EVP_sha256()); });
    EXPECT_EQ(thrown.first, 6u);
    EXPECT_EQ(thrown.second.rfind("X509_set_pubkey() failed, SSLERROR [", 0), 0u) << thrown.second;
    EXPECT_EQ(thrown.second.back(), ']');
    EXPECT_TRUE(zvtest::AnyLogContains(thrown.second));

    // A signature the key cannot make.
    thrown = Thrown([] {
        OpenSSLHelpers::GenerateX509(Key(), "CN=A", "CN=A", nullptr, EVP_md_null());
    });
    EXPECT_EQ(thrown.first, 6u);
    EXPECT_EQ(thrown.second.rfind("X509_sign() failed, SSLERROR [", 0), 0u) << thrown.second;
}

TEST_F(Generation, Pkcs12AsTheToolSeesIt) {
    SKIP_WITHOUT_OPENSSL_TOOL();
    const auto& f = certtest::Get();
    const certtest::X509Ptr certificate(
        OpenSSLHelpers::GenerateX509(Key(), "CN=Host", "CN=Host", nullptr, EVP_sha256()));
    const certtest::StackPtr chain(sk_X509_new_null());
    sk_X509_push(chain.get(), certtest::Ref(f.ca.get()));
    const ywCore::securestring password("p12 secret");
    const certtest::Pkcs12Ptr p12(
        OpenSSLHelpers::CreatePKCS12(certificate.get(), Key(), "host", chain.get(), password));
    ASSERT_NE(p12, nullptr);
    const std::string path = folder.str("host.p12");
    ASSERT_EQ(zvCertMgtX509::OpenSSLFileHelpers::exportPKCS12ToFile(path, p12.get()), 0u);

    const auto info = certtest::RunOpenSSL(
        {"pkcs12", "-info", "-in", path, "-passin", "pass:p12 secret", "-noout"});
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, "
                               "Iteration 2048"),
              std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048"),
              std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("MAC: sha256, Iteration 2048"), std::string::npos) << info.output;

    // It opens with the password and gives back what went in.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    ASSERT_EQ(PKCS12_parse(p12.get(), "p12 secret", &key, &cert, &ca), 1);
    const certtest::PkeyPtr keyOwner(key);
    const certtest::X509Ptr certOwner(cert);
    const certtest::StackPtr caOwner(ca);
    EXPECT_EQ(EVP_PKEY_eq(key, Key()), 1);
    EXPECT_TRUE(certtest::SameCertificate(cert, certificate.get()));
    ASSERT_EQ(sk_X509_num(ca), 1);
    EXPECT_TRUE(certtest::SameCertificate(sk_X509_value(ca, 0), f.ca.get()));
}

TEST_F(Generation, Pkcs12WithAKeyOfAnotherCertificateIsRefused) {
    const auto& f = certtest::Get();
    const auto thrown = Thrown([&] {
        OpenSSLHelpers::CreatePKCS12(f.agent.get(), f.otherKey.get(), "agent", nullptr,
                                     ywCore::securestring("pw"));
    });
    EXPECT_EQ(thrown.first, 6u);
    EXPECT_EQ(thrown.second.rfind("PKCS12_create() failed, SSLERROR [", 0), 0u) << thrown.second;
    EXPECT_NE(thrown.second.find("], friendlyName [agent], subject [Agent], issuer [/O=Yarrowen"),
              std::string::npos)
        << thrown.second;
}

TEST_F(Generation, GeneratedPkcs12HoldsANewKeyAndItsCertificate) {
    const certtest::Pkcs12Ptr p12(OpenSSLHelpers::GeneratePKCS12(
        "CN=Agent", "CN=Agent", "agent", nullptr, nullptr, 2048, ywCore::securestring(""),
        EVP_sha384()));
    ASSERT_NE(p12, nullptr);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ASSERT_EQ(PKCS12_parse(p12.get(), "", &key, &cert, nullptr), 1);
    const certtest::PkeyPtr keyOwner(key);
    const certtest::X509Ptr certOwner(cert);
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EXPECT_EQ(OpenSSLHelpers::x509_subject(cert), "Agent");

    // A refused key size stops it before anything is made.
    EXPECT_EQ(Thrown([] {
                  OpenSSLHelpers::GeneratePKCS12("CN=A", "CN=A", "a", nullptr, nullptr, 1024,
                                                 ywCore::securestring(""), EVP_sha384());
              }).second,
              "GenerateRSAKey() failed.");
}

}  // namespace
