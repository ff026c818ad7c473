// PEM certificate files: the writers and the single-pass reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CertMgtX509/x509FileHelpers.h"
#include "cert_fixtures.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using zvCertMgtX509::OpenSSLFileHelpers;

class PemFile : public zvtest::FreshLogCaptureTest {
protected:
    zvtest::TempFolder folder{"pemfile_test"};
};

// What one read handed out; the objects are freed with the result.
struct ReadResult {
    DWORD code = 0;
    certtest::X509Ptr certificate;
    certtest::PkeyPtr key;
    certtest::StackPtr chain;
};

ReadResult Read(const std::string& path, const std::string& password, bool askKey, bool askChain) {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    STACK_OF(X509)* chain = nullptr;
    ReadResult result;
    result.code = OpenSSLFileHelpers::loadFromPEMfile(
        path, password, &certificate, askKey ? &key : nullptr, askChain ? &chain : nullptr);
    result.certificate.reset(certificate);
    result.key.reset(key);
    result.chain.reset(chain);
    return result;
}

std::vector<X509*> Members(STACK_OF(X509) * chain) {
    std::vector<X509*> members;
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        members.push_back(sk_X509_value(chain, i));
    }
    return members;
}

// One forward pass: the key reader passes over blocks that are not keys, so
// a certificate between the first one and the key, or any certificate of a
// file without a key while a key is asked for, never reaches the chain.
TEST_F(PemFile, SinglePassReaderLayouts) {
    const auto& f = certtest::Get();
    const std::string cert = certtest::PemOf(f.agent.get());
    const std::string key = certtest::PemOf(f.agentKey.get());
    const std::string one = certtest::PemOf(f.chainOne.get());
    const std::string two = certtest::PemOf(f.chainTwo.get());
    const struct {
        const char* name;
        std::string content;
        bool askKey;
        bool expectKey;
        std::vector<X509*> expectChain;
    } cases[] = {
        {"cert key one two",
         cert + key + one + two,
         true,
         true,
         {f.chainOne.get(), f.chainTwo.get()}},
        {"cert one key two", cert + one + key + two, true, true, {f.chainTwo.get()}},
        {"cert one two, key asked", cert + one + two, true, false, {}},
        {"cert one two, no key asked",
         cert + one + two,
         false,
         false,
         {f.chainOne.get(), f.chainTwo.get()}},
        {"cert key one two, no key asked",
         cert + key + one + two,
         false,
         false,
         {f.chainOne.get(), f.chainTwo.get()}},
        {"cert key", cert + key, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        const std::string path = folder.str("layout.pem");
        zvtest::WriteFile(path, c.content);
        const auto read = Read(path, "", c.askKey, true);
        EXPECT_EQ(read.code, 0u);
        EXPECT_TRUE(certtest::SameCertificate(read.certificate.get(), f.agent.get()));
        EXPECT_EQ(read.key != nullptr, c.expectKey);
        if (read.key) {
            EXPECT_EQ(EVP_PKEY_eq(read.key.get(), f.agentKey.get()), 1);
        }
        // A file without a key is no failure: a CA certificate's holds none.
        EXPECT_FALSE(zvtest::AnyLogContains("error decrypting private key file., SSLERROR ["));
        EXPECT_EQ(c.askKey && !c.expectKey,
                  zvtest::AnyLogContains("file [" + path + "] holds no private key"));
        const auto members = Members(read.chain.get());
        ASSERT_EQ(members.size(), c.expectChain.size());
        // A chain is handed out only when it holds something.
        EXPECT_EQ(read.chain != nullptr, !c.expectChain.empty());
        for (std::size_t i = 0; i < members.size(); ++i) {
            EXPECT_TRUE(certtest::SameCertificate(members[i], c.expectChain[i])) << i;
        }
        EXPECT_TRUE(zvtest::AnyLogContains("file [" + path + "], return [0]"));
    }
}

TEST_F(PemFile, OutputsThatGetNothingKeepWhatTheyHeld) {
    const auto& f = certtest::Get();
    const std::string path = folder.str("only.pem");
    zvtest::WriteFile(path, certtest::PemOf(f.agent.get()));
    X509* certificate = nullptr;
    EVP_PKEY* key = f.otherKey.get();
    STACK_OF(X509)* chain = nullptr;
    EXPECT_EQ(OpenSSLFileHelpers::loadFromPEMfile(path, "any", &certificate, &key, &chain), 0u);
    const certtest::X509Ptr owner(certificate);
    EXPECT_TRUE(certtest::SameCertificate(certificate, f.agent.get()));
    EXPECT_EQ(key, f.otherKey.get());
    EXPECT_EQ(chain, nullptr);
}

TEST_F(PemFile, CertificateWriterTruncatesOrAppends) {
    const auto& f = certtest::Get();
    const std::string path = folder.str("cert.pem");
    zvtest::WriteFile(path, "old content that must go\n");
    EXPECT_EQ(OpenSSLFileHelpers::exportX509ToPEMFile(path, f.agent.get(), false), 0u);
    EXPECT_EQ(zvtest::ReadFile(path), certtest::PemOf(f.agent.get()));

    EXPECT_EQ(OpenSSLFileHelpers::exportX509ToPEMFile(path, f.chainOne.get(), true), 0u);
    EXPECT_EQ(zvtest::ReadFile(path),
              certtest::PemOf(f.agent.get()) + certtest::PemOf(f.chainOne.get()));

    // Appending creates a missing file.
    const std::string fresh = folder.str("fresh.pem");
    EXPECT_EQ(OpenSSLFileHelpers::exportX509ToPEMFile(fresh, f.agent.get(), true), 0u);
    EXPECT_EQ(zvtest::ReadFile(fresh), certtest::PemOf(f.agent.get()));
    EXPECT_TRUE(zvtest::AnyLogContains("file [" + fresh + "], return [0]"));
}

TEST_F(PemFile, CertificateThenKeyReadsBackWithoutChain) {
    const auto& f = certtest::Get();
    const std::string path = folder.str("pair.pem");
    ASSERT_EQ(OpenSSLFileHelpers::exportX509ToPEMFile(path, f.agent.get(), false), 0u);
    ASSERT_EQ(OpenSSLFileHelpers::exportPrivateKeyToPEMFile(path, f.agentKey.get(), "", true), 0u);
    EXPECT_EQ(certtest::PemLabels(zvtest::ReadFile(path)),
              (std::vector<std::string>{"CERTIFICATE", "PRIVATE KEY"}));
    const auto read = Read(path, "", true, true);
    EXPECT_EQ(read.code, 0u);
    EXPECT_TRUE(certtest::SameCertificate(read.certificate.get(), f.agent.get()));
    ASSERT_NE(read.key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(read.key.get(), f.agentKey.get()), 1);
    EXPECT_EQ(read.chain, nullptr);
}

TEST_F(PemFile, ChainWriterAppendsEveryCertificateInOrder) {
    const auto& f = certtest::Get();
    const std::string path = folder.str("chain.pem");
    zvtest::WriteFile(path, certtest::PemOf(f.agent.get()));
    const certtest::StackPtr chain(sk_X509_new_null());
    sk_X509_push(chain.get(), certtest::Ref(f.chainOne.get()));
    sk_X509_push(chain.get(), certtest::Ref(f.chainTwo.get()));
    // The flag does not matter: the chain always follows what is there.
    EXPECT_EQ(OpenSSLFileHelpers::exportX509ChainToPEMFile(path, chain.get(), false), 0u);
    EXPECT_EQ(zvtest::ReadFile(path), certtest::PemOf(f.agent.get()) +
                                          certtest::PemOf(f.chainOne.get()) +
                                          certtest::PemOf(f.chainTwo.get()));

    const certtest::StackPtr empty(sk_X509_new_null());
    EXPECT_EQ(OpenSSLFileHelpers::exportX509ChainToPEMFile(path, empty.get(), true), 0u);
    EXPECT_EQ(OpenSSLFileHelpers::exportX509ChainToPEMFile(path, nullptr, true), 0u);
    EXPECT_TRUE(zvtest::AnyLogContains("can't export CA chain (STACK_OF_X509*) to [" + path + "]"));
    EXPECT_EQ(OpenSSLFileHelpers::exportPrivateKeyToPEMFile(path, nullptr, "", true), 0u);
    EXPECT_TRUE(zvtest::AnyLogContains("can't export empty EVP_PKEY key to [" + path + "]"));
    EXPECT_EQ(certtest::PemLabels(zvtest::ReadFile(path)).size(), 3u);
}

// A key written with a password is one encrypted PKCS#8 block (PBES2 with
// PBKDF2 and HMAC-SHA256, AES-256-CBC), never the key in the clear.
TEST_F(PemFile, KeyWithAPasswordIsEncrypted) {
    const auto& f = certtest::Get();
    const std::string keyOnly = folder.str("key.pem");
    ASSERT_EQ(
        OpenSSLFileHelpers::exportPrivateKeyToPEMFile(keyOnly, f.agentKey.get(), "s3cret!", false),
        0u);
    EXPECT_EQ(certtest::PemLabels(zvtest::ReadFile(keyOnly)),
              (std::vector<std::string>{"ENCRYPTED PRIVATE KEY"}));

    const std::string pair = folder.str("pair.pem");
    zvtest::WriteFile(pair, certtest::PemOf(f.agent.get()) + zvtest::ReadFile(keyOnly));
    const auto withPassword = Read(pair, "s3cret!", true, true);
    ASSERT_NE(withPassword.key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(withPassword.key.get(), f.agentKey.get()), 1);
    for (const char* wrong : {"", "other"}) {
        SCOPED_TRACE(wrong);
        zvtest::ClearLog();
        const auto without = Read(pair, wrong, true, true);
        EXPECT_EQ(without.code, 0u);
        EXPECT_NE(without.certificate, nullptr);
        EXPECT_EQ(without.key, nullptr);
        // A key that is there but cannot be read is a failure.
        EXPECT_TRUE(zvtest::AnyLogContains("error decrypting private key file., SSLERROR ["));
    }

    SKIP_WITHOUT_OPENSSL_TOOL();
    const auto parsed = certtest::RunOpenSSL({"asn1parse", "-in", keyOnly});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
    for (const char* part : {"PBES2", "PBKDF2", "hmacWithSHA256", "aes-256-cbc"}) {
        EXPECT_NE(parsed.output.find(part), std::string::npos) << part << "\n" << parsed.output;
    }
    EXPECT_EQ(certtest::RunOpenSSL({"pkey", "-in", keyOnly, "-passin", "pass:s3cret!", "-noout"})
                  .exitCode,
              0);
    EXPECT_NE(certtest::RunOpenSSL({"pkey", "-in", keyOnly, "-passin", "pass:", "-noout"}).exitCode,
              0);
}

TEST_F(PemFile, AnUnencryptedKeyReadsWithAnyPassword) {
    const auto& f = certtest::Get();
    const std::string path = folder.str("pair.pem");
    zvtest::WriteFile(path, certtest::PemOf(f.agent.get()) + certtest::PemOf(f.agentKey.get()));
    const auto read = Read(path, "whatever", true, false);
    ASSERT_NE(read.key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(read.key.get(), f.agentKey.get()), 1);
}

}  // namespace
