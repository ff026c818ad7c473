// RSA encryption of secure strings: chunking, round trips, the cipher format
// as the openssl tool reads it, and failures that must not pass as success.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "CertMgtX509/RsaCryptoProvider.h"
#include "CertMgtX509/RsaEncryptDecrypt.h"
#include "cert_fixtures.h"
#include "core/errors/exceptions.h"
#include "core/text/codecs.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using zvCertMgtX509::RsaCryptoProvider;
using zvCertMgtX509::RsaEncryptDecrypt;
using Bytes = std::vector<unsigned char>;

// A 3072-bit key, as the agent makes it, with certificates signed by it with
// SHA-384 and SHA-1; made once per process.
struct RsaFixtures {
    certtest::PkeyPtr key{EVP_RSA_gen(3072)};
    certtest::X509Ptr sha384 = certtest::MakeCertificate(
        {{{"CN", "Secure strings"}}, {0x01}, false, key.get(), nullptr, nullptr, EVP_sha384()});
    certtest::X509Ptr sha1 = certtest::MakeCertificate(
        {{{"CN", "Secure strings"}}, {0x02}, false, key.get(), nullptr, nullptr, EVP_sha1()});
};

const RsaFixtures& Rsa() {
    static const RsaFixtures fixtures;
    return fixtures;
}

RsaEncryptDecrypt Engine(X509* certificate, EVP_PKEY* key) {
    return RsaEncryptDecrypt(ywCertMgmt::AutoCertContext_X509_t(certificate, false),
                             ywCertMgmt::Auto_EVP_PKEY_t(key, false));
}

Bytes Pattern(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    return bytes;
}

class RsaTest : public zvtest::FreshLogCaptureTest {
protected:
    // The certificate and key as one PEM file, as the secure-string
    // certificate file holds them.
    std::string WriteCertificateFile(X509* certificate, EVP_PKEY* key) {
        const std::string path = folder.str("securestring.pem");
        zvtest::WriteFile(path, certtest::PemOf(certificate) + (key ? certtest::PemOf(key) : ""));
        return path;
    }

    zvtest::TempFolder folder{"rsa_test"};
};

TEST_F(RsaTest, ChunksAreWholeKeySizeBlocks) {
    const auto engine = Engine(Rsa().sha384.get(), Rsa().key.get());
    EXPECT_EQ(engine.GetRsaPadding(), 1);
    EXPECT_EQ(engine.EncryptBytes(Pattern(373)).size(), 384u);
    EXPECT_EQ(engine.EncryptBytes(Pattern(374)).size(), 768u);
    EXPECT_EQ(engine.EncryptBytes(Pattern(1000)).size(), 1152u);
    EXPECT_TRUE(engine.EncryptBytes(Bytes()).empty());
    EXPECT_TRUE(zvtest::AnyLogContains("chunk size [373]"));
}

TEST_F(RsaTest, RoundTripsAtTheChunkBoundaries) {
    for (X509* certificate : {Rsa().sha384.get(), Rsa().sha1.get()}) {
        for (const int padding : {1, 4}) {
            auto engine = Engine(certificate, Rsa().key.get());
            engine.SetRsaPadding(padding);
            const auto chunk =
                static_cast<std::size_t>(engine.GetMaxChunkSize(Rsa().key.get()));
            for (const std::size_t length : {std::size_t{0}, std::size_t{1}, chunk, chunk + 1,
                                             3 * chunk + 5}) {
                const Bytes plain = Pattern(length);
                const Bytes cipher = engine.EncryptBytes(plain);
                EXPECT_EQ(cipher.size(), 384 * ((length + chunk - 1) / chunk));
                EXPECT_EQ(engine.DecryptBytes(cipher), plain)
                    << "padding " << padding << ", length " << length;
            }
        }
    }
    // OAEP chunks follow the certificate's signature hash.
    auto sha384 = Engine(Rsa().sha384.get(), Rsa().key.get());
    sha384.SetRsaPadding(4);
    EXPECT_EQ(sha384.GetMaxChunkSize(Rsa().key.get()), 286);
    auto sha1 = Engine(Rsa().sha1.get(), Rsa().key.get());
    sha1.SetRsaPadding(4);
    EXPECT_EQ(sha1.GetMaxChunkSize(Rsa().key.get()), 342);
}

TEST_F(RsaTest, TheToolDecryptsOneBlock) {
    SKIP_WITHOUT_OPENSSL_TOOL();
    const auto engine = Engine(Rsa().sha384.get(), Rsa().key.get());
    const std::string secret = "proxy password";
    const Bytes cipher = ywCore::Base64Decode(engine.EncryptToBase64Text(secret));
    ASSERT_EQ(cipher.size(), 384u);
    const std::string keyFile = folder.str("key.pem");
    const std::string cipherFile = folder.str("cipher.bin");
    const std::string plainFile = folder.str("plain.txt");
    zvtest::WriteFile(keyFile, certtest::PemOf(Rsa().key.get()));
    zvtest::WriteFile(cipherFile, std::string(cipher.begin(), cipher.end()));
    const auto tool = certtest::RunOpenSSL(
        {"pkeyutl", "-decrypt", "-inkey", keyFile, "-in", cipherFile, "-out", plainFile});
    ASSERT_EQ(tool.exitCode, 0) << tool.output;
    EXPECT_EQ(zvtest::ReadFile(plainFile), secret);
    EXPECT_EQ(engine.DecryptBase64Text(engine.EncryptToBase64Text(secret)), secret);
}

TEST_F(RsaTest, ProviderReplacesItsOutput) {
    RsaCryptoProvider provider(WriteCertificateFile(Rsa().sha384.get(), Rsa().key.get()), "");
    Bytes cipher = {9, 9, 9};
    ASSERT_EQ(provider.EncryptBytes(Pattern(400), cipher), 0u);
    EXPECT_EQ(cipher.size(), 768u);
    Bytes plain = {7, 7};
    ASSERT_EQ(provider.DecryptBytes(cipher, plain), 0u);
    EXPECT_EQ(plain, Pattern(400));
    Bytes empty = {1};
    EXPECT_EQ(provider.EncryptBytes(Bytes(), empty), 0u);
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(zvtest::AnyLogContains("encrypted [0] bytes, resulting(encrypted) [0] bytes."));
}

// A block that does not decrypt is an error everywhere: the provider keeps
// its output and reports 6, the Base64 form gives an empty text, and the log
// never shows the cipher bytes.
TEST_F(RsaTest, FailedBlocksAreErrors) {
    const auto engine = Engine(Rsa().sha384.get(), Rsa().key.get());
    const certtest::PkeyPtr otherKey(EVP_RSA_gen(3072));
    const certtest::X509Ptr otherCertificate = certtest::MakeCertificate(
        {{{"CN", "Other"}}, {0x03}, false, otherKey.get(), nullptr, nullptr, EVP_sha384()});
    RsaCryptoProvider mine(WriteCertificateFile(Rsa().sha384.get(), Rsa().key.get()), "");
    RsaCryptoProvider other(WriteCertificateFile(otherCertificate.get(), otherKey.get()), "");
    const auto otherEngine = Engine(otherCertificate.get(), otherKey.get());

    const Bytes cipher = engine.EncryptBytes(Pattern(500));
    ASSERT_EQ(cipher.size(), 768u);
    const Bytes shortLast(cipher.begin(), cipher.end() - 1);
    const std::string base64 = ywCore::Base64Encode(cipher, false);
    const struct {
        const char* name;
        RsaCryptoProvider* provider;
        Bytes input;
        std::string text;
        const char* logged;
    } cases[] = {
        {"short last block", &mine, shortLast, ywCore::Base64Encode(shortLast, false),
         "error decrypting block of size [383], SSLERROR ["},
        {"wrong key", &other, cipher, base64, "error decrypting block of size [384], SSLERROR ["},
        {"line break", nullptr, {}, base64 + "\n", "failed to decode Base64 text: "},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        if (c.provider != nullptr) {
            Bytes output = {1, 2, 3};
            EXPECT_EQ(c.provider->DecryptBytes(c.input, output), 6u) << c.name;
            EXPECT_EQ(output, (Bytes{1, 2, 3})) << c.name;
        }
        const RsaEncryptDecrypt& decrypter = c.provider == &other ? otherEngine : engine;
        EXPECT_EQ(decrypter.DecryptBase64Text(c.text), "") << c.name;
        const auto lines = zvtest::LinesContaining(c.logged);
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines.front().level, ywCore::logger::error) << c.name;
        // No line carries cipher bytes, neither raw nor as Base64.
        const std::string raw(cipher.begin(), cipher.begin() + 6);
        for (const auto& line : zvtest::CapturedLog()) {
            EXPECT_EQ(line.full.find(raw), std::string::npos) << c.name << ": " << line.full;
            EXPECT_EQ(line.full.find(base64.substr(0, 16)), std::string::npos) << line.full;
        }
    }
}

// Blocks are whole key-size blocks. A shorter one is malformed even when its
// number happens to decrypt: a cipher block whose first byte is zero, cut to
// the rest, is the same number, and must still be refused.
TEST_F(RsaTest, BlocksShorterThanTheKeyAreRefused) {
    const auto engine = Engine(Rsa().sha384.get(), Rsa().key.get());
    Bytes cipher;
    for (int attempt = 0; attempt < 20000; ++attempt) {
        cipher = engine.EncryptBytes(Pattern(10));
        if (cipher.front() == 0) break;
    }
    ASSERT_EQ(cipher.size(), 384u);
    ASSERT_EQ(cipher.front(), 0u) << "no cipher block with a leading zero byte";
    const Bytes cut(cipher.begin() + 1, cipher.end());
    ASSERT_EQ(engine.DecryptBytes(cipher), Pattern(10));

    RsaCryptoProvider provider(WriteCertificateFile(Rsa().sha384.get(), Rsa().key.get()), "");
    Bytes output = {9};
    EXPECT_EQ(provider.DecryptBytes(cut, output), 6u);
    EXPECT_EQ(output, Bytes{9});
    EXPECT_EQ(engine.DecryptBase64Text(ywCore::Base64Encode(cut, false)), "");
    EXPECT_THROW(engine.DecryptChunk(cut), w32_exception);
    EXPECT_TRUE(zvtest::AnyLogContains("error decrypting block of size [383], SSLERROR ["));
}

TEST_F(RsaTest, OnlyPkcs1AndOaepPaddingsAreAccepted) {
    auto engine = Engine(Rsa().sha384.get(), Rsa().key.get());
    for (const int refused : {0, 2, 3, 5, 6, -1}) {
        zvtest::ClearLog();
        engine.SetRsaPadding(refused);
        EXPECT_EQ(engine.GetRsaPadding(), 1) << refused;
        const auto lines =
            zvtest::LinesContaining("can't change RSA padding to [" + std::to_string(refused) + "]");
        ASSERT_EQ(lines.size(), 1u) << refused;
        EXPECT_EQ(lines[0].level, ywCore::logger::warning);
    }
    engine.SetRsaPadding(4);
    EXPECT_EQ(engine.GetRsaPadding(), 4);
    EXPECT_TRUE(zvtest::AnyLogContains("RSA padding changed to [4]"));
}

TEST_F(RsaTest, AKeyTooSmallForThePaddingThrowsInsteadOfLooping) {
    // OAEP with SHA-256 needs 2 * 32 + 2 bytes more than a 512-bit key has.
    const certtest::PkeyPtr small(EVP_RSA_gen(512));
    const certtest::X509Ptr certificate = certtest::MakeCertificate(
        {{{"CN", "Small"}}, {0x04}, false, small.get(), Rsa().key.get(), nullptr, EVP_sha256()});
    auto engine = Engine(certificate.get(), small.get());
    engine.SetRsaPadding(4);
    EXPECT_EQ(engine.GetMaxChunkSize(small.get()), -2);
    try {
        engine.EncryptBytes(Pattern(10));
        ADD_FAILURE() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 6u);
        EXPECT_STREQ(e.what(), "key too small for padding [4]");
    }
    EXPECT_TRUE(zvtest::AnyLogContains("key too small for padding [4]"));
}

TEST_F(RsaTest, CertificatesWithoutAnRsaKeyAreRefused) {
    const auto& f = certtest::Get();
    const certtest::PkeyPtr ec = certtest::NewEcKey();
    const certtest::X509Ptr ecCertificate = certtest::MakeCertificate(
        {{{"CN", "EC"}}, {0x05}, false, ec.get(), f.caKey.get(), f.ca.get()});
    const struct {
        const char* name;
        std::string file;
        const char* password;
        std::string thrown;
    } cases[] = {
        {"missing file", folder.str("missing.pem"), "",
         "failed to load file [" + folder.str("missing.pem") + "] as PEM certificate."},
        {"no private key", WriteCertificateFile(Rsa().sha384.get(), nullptr), "",
         "failed to load certfiicate, SSLERROR ["},
    };
    for (const auto& c : cases) {
        try {
            RsaCryptoProvider provider(c.file, c.password);
            ADD_FAILURE() << c.name;
        } catch (const w32_exception& e) {
            EXPECT_EQ(e.GetErrorCode(), 6u) << c.name;
            EXPECT_EQ(std::string(e.what()).rfind(c.thrown, 0), 0u) << c.name << ": " << e.what();
        }
    }
    try {
        Engine(ecCertificate.get(), ec.get());
        ADD_FAILURE() << "EC key accepted";
    } catch (const w32_exception& e) {
        EXPECT_NE(std::string(e.what()).find("expecting an rsa key"), std::string::npos)
            << e.what();
    }
}

TEST_F(RsaTest, OneProviderServesManyThreads) {
    RsaCryptoProvider provider(WriteCertificateFile(Rsa().sha384.get(), Rsa().key.get()), "");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const Bytes plain = Pattern(static_cast<std::size_t>(100 * t + i));
                Bytes cipher;
                Bytes back;
                if (provider.EncryptBytes(plain, cipher) != 0 ||
                    provider.DecryptBytes(cipher, back) != 0 || back != plain) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
