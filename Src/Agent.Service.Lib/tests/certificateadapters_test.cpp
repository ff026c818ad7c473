// The certificate library behind the secure-string interfaces: a real
// certificate's PEM is written through them and read back as the process's
// crypto provider.
#include "Agent.Service.Lib/base/CertificateAdapters.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "CertMgtX509/x509Helpers.h"
#include "certmgmt/CertContext.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using ywAsyncRpcCommon::ConfigUtility;

ywCertMgmt::CertificateContext MakeCertificate(const std::string& subject) {
    using zvCertMgtX509::OpenSSLHelpers;
    EVP_PKEY* key = OpenSSLHelpers::GenerateRSAKey(2048);
    X509* certificate = OpenSSLHelpers::GenerateX509(key, subject, subject, nullptr, EVP_sha256());
    auto record = std::make_unique<ywCertMgmt::CertContext_t>();
    record->certificate = ywCertMgmt::AutoCertContext_X509_t(certificate);
    record->privateKey = ywCertMgmt::Auto_EVP_PKEY_t(key);
    return ywCertMgmt::CertificateContext(ywCertMgmt::AutoCertContext_t(record.release()));
}

class CertificateAdaptersTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
    }
    void TearDown() override {
        boost::system::error_code ec;
        boost::filesystem::remove_all(zv::directories::GetProgramDirectory() + "/" + m_store, ec);
        FreshLogCaptureTest::TearDown();
    }
    const std::string m_store = "zvtest-store-" + std::to_string(::getpid());
};

TEST_F(CertificateAdaptersTest, SecureStringKeyIsExportedAndInstalledThroughTheAdapters) {
    const SecureStringCertificateAdapter certificate(MakeCertificate("CN=zv-securestring-test"));
    ywAsyncRpcCommon::CMapXml document("configuration");
    ConfigUtility::SetupSecureString(certificate, m_store, document);

    const std::string subject = certificate.GetSubject();
    const auto* stored = document.FindChild("configuration.certificate.SecureStringCertSubject");
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(subject, stored->data());
    const std::string pem =
        zvtest::ReadFile(ConfigUtility::SecureStringCertPath(subject, m_store, true));
    EXPECT_NE(std::string::npos, pem.find("-----BEGIN CERTIFICATE-----"));
    EXPECT_NE(std::string::npos, pem.find("PRIVATE KEY-----"));

    EXPECT_EQ(0u, ConfigUtility::InitSecureString(subject, m_store, ""));
    ywCore::securestring secret("a secret");
    ywCore::securestring back = ywCore::securestring::FromBase64(secret.ToBase64());
    EXPECT_STREQ("a secret", back.c_str());
}

}  // namespace
