// PKCS#12 files: reading them under a given library context, and writing
// them.
#include <gtest/gtest.h>

#include <string>

#include "CertMgtX509/x509FileHelpers.h"
#include "cert_fixtures.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using zvCertMgtX509::OpenSSLFileHelpers;

class Pkcs12File : public zvtest::FreshLogCaptureTest {
protected:
    // A file written by the writer under test, with the agent certificate,
    // its key and one chain certificate.
    std::string WriteFixture(const char* password) {
        const auto& f = certtest::Get();
        const certtest::StackPtr chain(sk_X509_new_null());
        sk_X509_push(chain.get(), certtest::Ref(f.chainOne.get()));
        const certtest::Pkcs12Ptr p12(PKCS12_create(password, "agent", f.agentKey.get(),
                                                    f.agent.get(), chain.get(), 0, 0, 0, 0, 0));
        EXPECT_NE(p12, nullptr);
        const std::string path = folder.str("agent.p12");
        EXPECT_EQ(OpenSSLFileHelpers::exportPKCS12ToFile(path, p12.get()), 0u);
        return path;
    }

    zvtest::TempFolder folder{"pkcs12file_test"};
};

struct Parsed {
    DWORD code = 0;
    certtest::X509Ptr certificate;
    certtest::PkeyPtr key;
    certtest::StackPtr chain;
};

Parsed Parse(const std::string& path, const std::string& password, void* context) {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    STACK_OF(X509)* chain = nullptr;
    Parsed parsed;
    parsed.code =
        OpenSSLFileHelpers::loadFromPKCS12File(path, password, context, &certificate, &key, &chain);
    parsed.certificate.reset(certificate);
    parsed.key.reset(key);
    parsed.chain.reset(chain);
    return parsed;
}

TEST_F(Pkcs12File, AFileMadeByTheToolLoads) {
    SKIP_WITHOUT_OPENSSL_TOOL();
    const auto& f = certtest::Get();
    const std::string cert = folder.str("cert.pem");
    const std::string key = folder.str("key.pem");
    const std::string chain = folder.str("chain.pem");
    const std::string p12 = folder.str("tool.p12");
    zvtest::WriteFile(cert, certtest::PemOf(f.agent.get()));
    zvtest::WriteFile(key, certtest::PemOf(f.agentKey.get()));
    zvtest::WriteFile(chain, certtest::PemOf(f.chainOne.get()));
    const auto made =
        certtest::RunOpenSSL({"pkcs12", "-export", "-in", cert, "-inkey", key, "-certfile", chain,
                              "-passout", "pass:tool pw", "-out", p12});
    ASSERT_EQ(made.exitCode, 0) << made.output;

    const auto parsed = Parse(p12, "tool pw", nullptr);
    EXPECT_EQ(parsed.code, 0u);
    EXPECT_TRUE(certtest::SameCertificate(parsed.certificate.get(), f.agent.get()));
    ASSERT_NE(parsed.key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(parsed.key.get(), f.agentKey.get()), 1);
    ASSERT_NE(parsed.chain, nullptr);
    ASSERT_EQ(sk_X509_num(parsed.chain.get()), 1);
    EXPECT_TRUE(certtest::SameCertificate(sk_X509_value(parsed.chain.get(), 0), f.chainOne.get()));
    EXPECT_TRUE(zvtest::AnyLogContains("file [" + p12 + "], return [0]"));
}

TEST_F(Pkcs12File, AWrongPasswordNullsEveryOutput) {
    const auto& f = certtest::Get();
    const std::string path = WriteFixture("right");
    // Outputs that held something before are set to null, not kept.
    X509* certificate = f.agent.get();
    EVP_PKEY* key = f.agentKey.get();
    STACK_OF(X509)* chain = reinterpret_cast<STACK_OF(X509)*>(&certificate);
    EXPECT_EQ(
        OpenSSLFileHelpers::loadFromPKCS12File(path, "wrong", nullptr, &certificate, &key, &chain),
        14u);
    EXPECT_EQ(certificate, nullptr);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(chain, nullptr);
    EXPECT_TRUE(zvtest::AnyLogContains("error parsing PKCS#12 file [" + path + "], SSLERROR ["));
}

// The object is made in the caller's library context. With only the "base"
// provider there, decoding works but the parse (its MAC check needs a
// digest) fails: the context was passed through.
TEST_F(Pkcs12File, TheLibraryContextIsPassedThrough) {
    const auto& f = certtest::Get();
    const std::string path = WriteFixture("pw");
    certtest::LibraryContext baseOnly("base");
    certtest::LibraryContext full("default");

    PKCS12* decoded = nullptr;
    EXPECT_EQ(OpenSSLFileHelpers::loadFromPKCS12File(path, baseOnly.context.get(), &decoded), 0u);
    const certtest::Pkcs12Ptr decodedOwner(decoded);
    EXPECT_NE(decoded, nullptr);

    zvtest::ClearLog();
    const auto underBase = Parse(path, "pw", baseOnly.context.get());
    EXPECT_EQ(underBase.code, 14u);
    EXPECT_EQ(underBase.certificate, nullptr);
    EXPECT_TRUE(zvtest::AnyLogContains("error parsing PKCS#12 file [" + path + "]"));

    const auto underDefault = Parse(path, "pw", full.context.get());
    EXPECT_EQ(underDefault.code, 0u);
    EXPECT_TRUE(certtest::SameCertificate(underDefault.certificate.get(), f.agent.get()));
}

TEST_F(Pkcs12File, MissingAndMalformedFiles) {
    const std::string missing = folder.str("absent.p12");
    EXPECT_EQ(Parse(missing, "pw", nullptr).code, 2u);
    EXPECT_TRUE(zvtest::AnyLogContains("file not found [" + missing + "]"));
    EXPECT_TRUE(zvtest::AnyLogContains("error loading PKCS#12 certificate from file [" + missing +
                                       "], SSLERROR ["));

    const std::string text = folder.str("text.p12");
    zvtest::WriteFile(text, "no PKCS#12 here");
    zvtest::ClearLog();
    EXPECT_EQ(Parse(text, "pw", nullptr).code, 14u);
    EXPECT_TRUE(zvtest::AnyLogContains("error reading PKCS#12 file [" + text + "], SSLERROR ["));
    EXPECT_TRUE(zvtest::AnyLogContains("error loading PKCS#12 certificate from file [" + text));
}

}  // namespace
