// Result codes of the file operations, failures the system reports only when
// a file is flushed or closed, and the files that hold private keys.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <string>

#include "CertMgtX509/x509FileHelpers.h"
#include "cert_fixtures.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using zvCertMgtX509::OpenSSLFileHelpers;

class FileWriters : public zvtest::FreshLogCaptureTest {
protected:
    zvtest::TempFolder folder{"filewriters_test"};
};

certtest::Pkcs12Ptr MakePkcs12(const char* password) {
    const auto& f = certtest::Get();
    return certtest::Pkcs12Ptr(
        PKCS12_create(password, "agent", f.agentKey.get(), f.agent.get(), nullptr, 0, 0, 0, 0, 0));
}

TEST_F(FileWriters, ResultCodes) {
    const auto& f = certtest::Get();
    const std::string missingFolder = folder.str("missing/out.pem");
    const std::string missingFile = folder.str("absent.pem");
    const std::string notPem = folder.str("text.pem");
    zvtest::WriteFile(notPem, "this is no PEM data\n");
    const auto p12 = MakePkcs12("pw");
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;

    const struct {
        const char* name;
        std::function<DWORD()> run;
        DWORD expected;
        std::string logged;
    } cases[] = {
        {"null certificate, PEM",
         [&] {
             return OpenSSLFileHelpers::exportX509ToPEMFile(folder.str("a.pem"), nullptr, false);
         },
         22, "can't export empty X509 certificate to [" + folder.str("a.pem") + "]"},
        {"null certificate, DER",
         [&] { return OpenSSLFileHelpers::exportX509ToDERFile(folder.str("a.der"), nullptr); }, 22,
         "can't export empty X509 certificate to [" + folder.str("a.der") + "]"},
        {"null PKCS#12",
         [&] { return OpenSSLFileHelpers::exportPKCS12ToFile(folder.str("a.p12"), nullptr); }, 22,
         "can't export empty PKCS12 certificate to [" + folder.str("a.p12") + "]"},
        {"missing folder, certificate PEM",
         [&] {
             return OpenSSLFileHelpers::exportX509ToPEMFile(missingFolder, f.agent.get(), false);
         },
         2, "failed to open file [" + missingFolder + "], errno [2]"},
        {"missing folder, key PEM",
         [&] {
             return OpenSSLFileHelpers::exportPrivateKeyToPEMFile(missingFolder, f.agentKey.get(),
                                                                  "", false);
         },
         2, "failed to open file [" + missingFolder + "], errno [2]"},
        {"missing folder, PKCS#12",
         [&] { return OpenSSLFileHelpers::exportPKCS12ToFile(missingFolder, p12.get()); }, 2,
         "open file (" + missingFolder + ") failed. Error Code: 0x2"},
        {"missing file, PEM",
         [&] {
             return OpenSSLFileHelpers::loadFromPEMfile(missingFile, "", &certificate, &key,
                                                        nullptr);
         },
         2, "file not found [" + missingFile + "]"},
        {"missing file, DER",
         [&] { return OpenSSLFileHelpers::loadFromDERfile(missingFile, "", &certificate, &key); },
         2, "file not found [" + missingFile + "]"},
        {"not PEM",
         [&] {
             return OpenSSLFileHelpers::loadFromPEMfile(notPem, "", &certificate, &key, nullptr);
         },
         14, "unable to parse certificate in memory, SSLERROR [error:"},
        {"not DER",
         [&] { return OpenSSLFileHelpers::loadFromDERfile(notPem, "", &certificate, &key); }, 14,
         "unable to parse certificate in memory, SSLERROR [error:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        EXPECT_EQ(c.run(), c.expected);
        EXPECT_TRUE(zvtest::AnyLogContains(c.logged))
            << ::testing::PrintToString(zvtest::LogTexts());
        EXPECT_EQ(certificate, nullptr);
        EXPECT_EQ(key, nullptr);
    }
    EXPECT_FALSE(boost::filesystem::exists(folder.str("a.pem")));
    EXPECT_FALSE(boost::filesystem::exists(folder.str("a.der")));
    EXPECT_FALSE(boost::filesystem::exists(folder.str("a.p12")));
}

// /dev/full takes every write into the stream's buffer and refuses it when
// the buffer is flushed: the writers must report that, not success.
TEST_F(FileWriters, AFailedFlushOrCloseIsAFailedWrite) {
    const char* full = "/dev/full";
    if (::access(full, W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
    const auto& f = certtest::Get();
    const auto p12 = MakePkcs12("pw");
    const std::string closeLine = "failed to close file [/dev/full], errno [28]";
    const struct {
        const char* name;
        std::function<DWORD()> run;
        DWORD expected;
        std::string logged;
    } cases[] = {
        {"certificate PEM",
         [&] { return OpenSSLFileHelpers::exportX509ToPEMFile(full, f.agent.get(), false); }, 14,
         closeLine},
        {"key PEM",
         [&] {
             return OpenSSLFileHelpers::exportPrivateKeyToPEMFile(full, f.agentKey.get(), "",
                                                                  false);
         },
         14, closeLine},
        {"certificate DER",
         [&] { return OpenSSLFileHelpers::exportX509ToDERFile(full, f.agent.get()); }, 14,
         closeLine},
        {"PKCS#12", [&] { return OpenSSLFileHelpers::exportPKCS12ToFile(full, p12.get()); }, 28,
         "write file (/dev/full) failed. Error Code: 0x1c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        EXPECT_EQ(c.run(), c.expected);
        EXPECT_TRUE(zvtest::AnyLogContains(c.logged))
            << ::testing::PrintToString(zvtest::LogTexts());
        EXPECT_FALSE(zvtest::AnyLogContains("return [0]"));
    }
}

TEST_F(FileWriters, KeyFilesAreCreatedForTheOwnerOnly) {
    const auto& f = certtest::Get();
    const mode_t previous = ::umask(022);
    const std::string key = folder.str("key.pem");
    const std::string p12File = folder.str("agent.p12");
    const auto p12 = MakePkcs12("pw");
    EXPECT_EQ(OpenSSLFileHelpers::exportPrivateKeyToPEMFile(key, f.agentKey.get(), "", false), 0u);
    EXPECT_EQ(OpenSSLFileHelpers::exportPKCS12ToFile(p12File, p12.get()), 0u);
    // A certificate is no secret: its file takes the umask's mode.
    const std::string cert = folder.str("cert.pem");
    EXPECT_EQ(OpenSSLFileHelpers::exportX509ToPEMFile(cert, f.agent.get(), false), 0u);
    ::umask(previous);
    EXPECT_EQ(certtest::ModeOf(key), 0600u);
    EXPECT_EQ(certtest::ModeOf(p12File), 0600u);
    EXPECT_EQ(certtest::ModeOf(cert), 0644u);

    // An existing file keeps its mode.
    ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
    EXPECT_EQ(OpenSSLFileHelpers::exportPrivateKeyToPEMFile(key, f.agentKey.get(), "", false), 0u);
    EXPECT_EQ(certtest::ModeOf(key), 0640u);
}

TEST_F(FileWriters, KeyWritersRefuseASymbolicLink) {
    const auto& f = certtest::Get();
    const std::string target = folder.str("target.txt");
    zvtest::WriteFile(target, "untouched");
    const std::string keyLink = folder.str("key.pem");
    const std::string p12Link = folder.str("agent.p12");
    ASSERT_EQ(::symlink(target.c_str(), keyLink.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), p12Link.c_str()), 0);
    const auto p12 = MakePkcs12("pw");

    EXPECT_EQ(OpenSSLFileHelpers::exportPrivateKeyToPEMFile(keyLink, f.agentKey.get(), "", true),
              2u);
    EXPECT_TRUE(zvtest::AnyLogContains("failed to open file [" + keyLink + "], errno [40]"));
    EXPECT_EQ(OpenSSLFileHelpers::exportPKCS12ToFile(p12Link, p12.get()), 40u);
    EXPECT_TRUE(zvtest::AnyLogContains("open file (" + p12Link + ") failed. Error Code: 0x28"));
    EXPECT_EQ(zvtest::ReadFile(target), "untouched");
}

TEST_F(FileWriters, DerCertificateRoundTripWithAndWithoutKey) {
    const auto& f = certtest::Get();
    const std::string path = folder.str("agent.der");
    zvtest::WriteFile(path, "an old and longer content that is truncated away");
    ASSERT_EQ(OpenSSLFileHelpers::exportX509ToDERFile(path, f.agent.get()), 0u);
    const auto der = certtest::DerOf(f.agent.get());
    EXPECT_EQ(zvtest::ReadFile(path), std::string(der.begin(), der.end()));

    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(OpenSSLFileHelpers::loadFromDERfile(path, "ignored", &certificate, &key), 0u);
    certtest::X509Ptr owner(certificate);
    EXPECT_TRUE(certtest::SameCertificate(certificate, f.agent.get()));
    EXPECT_EQ(key, nullptr);

    // An unencrypted DER key right after the certificate comes with it.
    unsigned char* keyDer = nullptr;
    const int keyLength = i2d_PrivateKey(f.agentKey.get(), &keyDer);
    ASSERT_GT(keyLength, 0);
    zvtest::WriteFile(path, std::string(der.begin(), der.end()) +
                                std::string(reinterpret_cast<char*>(keyDer), keyLength));
    OPENSSL_free(keyDer);
    certificate = nullptr;
    EXPECT_EQ(OpenSSLFileHelpers::loadFromDERfile(path, "", &certificate, &key), 0u);
    owner.reset(certificate);
    const certtest::PkeyPtr keyOwner(key);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(key, f.agentKey.get()), 1);
}

}  // namespace
