// The client certificate cache: loading the agent's certificates once,
// handing out copies, and telling whether the agent certificate is usable.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <optional>
#include <string>

#include "CertMgtX509/tests/cert_fixtures.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/ClientCertificateCache.h"
#include "certmgmt/DefaultCertSettings.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using ywCertMgmt::CertificateAgentConfig;
using ywCertMgmt::clientcertificatecache;
namespace fs = boost::filesystem;

const std::string kAgentSubject = "Yarrowen Server (A1)";
const std::string kCaSubject = "Yarrowen CA ()";

// Stores of their own under the program directory, removed afterwards.
class CacheTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        ::unsetenv("zv_app_data");
        fs::create_directories(Store());
        fs::create_directories(Store("ca"));
        ResetSettings("A1");
    }
    void TearDown() override {
        clientcertificatecache::destroy();
        CertificateAgentConfig::destroy();
        boost::system::error_code ec;
        fs::remove_all(Store(), ec);
        fs::remove_all(Store("ca"), ec);
        zvtest::FreshLogCaptureTest::TearDown();
    }

    static std::string StoreName(const std::string& suffix = "") {
        return "zvtest-cache-" + std::to_string(::getpid()) + suffix;
    }
    static fs::path Store(const std::string& suffix = "") {
        return fs::path(zv::directories::GetProgramDirectory()) / StoreName(suffix);
    }
    static void ResetSettings(const std::string& deviceId) {
        clientcertificatecache::destroy();
        CertificateAgentConfig::destroy();
        auto* settings = CertificateAgentConfig::instance();
        settings->SetDeviceID(deviceId);
        settings->SetCertStore(StoreName());
    }
    static void WriteStoreFile(const std::string& subject, const std::string& content,
                               const std::string& suffix = "") {
        zvtest::WriteFile((Store(suffix) / (subject + ".pem")).string(), content);
    }
    static void WriteAgent(X509* cert, EVP_PKEY* key) {
        WriteStoreFile(kAgentSubject, certtest::PemOf(cert) + (key ? certtest::PemOf(key) : ""));
    }
    static void WriteCa() {
        const auto& f = certtest::Get();
        WriteStoreFile(kCaSubject, certtest::PemOf(f.ca.get()));
    }
};

TEST_F(CacheTest, LoadsOnceAndHandsOutIndependentCopies) {
    const auto& f = certtest::Get();
    WriteAgent(f.agent.get(), f.agentKey.get());
    WriteCa();
    auto* cache = clientcertificatecache::instance();
    ASSERT_TRUE(cache->hascertificates());
    EXPECT_EQ(cache->getthisserverssubjectname(), kAgentSubject);
    EXPECT_EQ(cache->getthisserverscasubjectname(), kCaSubject);
    EXPECT_EQ(cache->getthisserversdeviceid(), "A1");

    // Loaded once: the files are no longer needed.
    fs::remove_all(Store());
    auto first = cache->getthisserverscertificatecontext();
    const auto second = cache->getthisserverscertificatecontext();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first.owned());
    EXPECT_NE(first.get(), second.get());
    EXPECT_NE(first.certificate(), second.certificate());
    EXPECT_NE(first.privateKey(), second.privateKey());
    first.reset();
    EXPECT_TRUE(certtest::SameCertificate(second.certificate(), f.agent.get()));
    const auto third = cache->getthisserverscertificatecontext();
    EXPECT_TRUE(certtest::SameCertificate(third.certificate(), f.agent.get()));
    EXPECT_EQ(EVP_PKEY_eq(third.privateKey(), f.agentKey.get()), 1);

    const auto authority = cache->getthisserverscacertificatecontext();
    EXPECT_TRUE(certtest::SameCertificate(authority.certificate(), f.ca.get()));

    // Subjects are compared byte by byte.
    try {
        cache->getcertificatecontext("yarrowen server (A1)");
        ADD_FAILURE() << "found";
    } catch (const ywException& e) {
        EXPECT_EQ(e.GetErrorCode(), 9u);
        EXPECT_STREQ(e.what(), "failed to find certificate for [yarrowen server (A1)]");
    }
}

TEST_F(CacheTest, AMissingAgentCertificateLeavesTheCacheEmpty) {
    WriteCa();
    auto* cache = clientcertificatecache::instance();
    EXPECT_FALSE(cache->hascertificates());
    std::vector<zvtest::LogLine> guardLines;
    for (const auto& line : zvtest::LinesContaining("w32_exception caught: Error [0x6]")) {
        if (line.text.rfind("w32_exception caught", 0) == 0) guardLines.push_back(line);
    }
    ASSERT_EQ(guardLines.size(), 1u);
    EXPECT_EQ(guardLines[0].level, ywCore::logger::warning);
    EXPECT_NE(guardLines[0].text.find("Src/ywcertmgmt/ClientCertificateCache, Line: 206"),
              std::string::npos)
        << guardLines[0].text;
    const auto failed = zvtest::LinesContaining("failed with exception: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, ywCore::logger::error);
    EXPECT_NE(failed[0].text.find("file not found ["), std::string::npos);

    try {
        cache->getthisserverscacertificatecontext();
        ADD_FAILURE() << "found";
    } catch (const ywException& e) {
        EXPECT_EQ(e.GetErrorCode(), 9u);
        EXPECT_EQ(e.what(), "failed to find certificate for [" + kCaSubject + "]");
    }
}

TEST_F(CacheTest, AReloadWithoutDeviceIdEmptiesTheCacheAndKeepsTheSubjects) {
    const auto& f = certtest::Get();
    WriteAgent(f.agent.get(), f.agentKey.get());
    WriteCa();
    auto* cache = clientcertificatecache::instance();
    ASSERT_TRUE(cache->hascertificates());

    CertificateAgentConfig::instance()->SetDeviceID("");
    zvtest::ClearLog();
    cache->reinitialize();
    EXPECT_FALSE(cache->hascertificates());
    EXPECT_EQ(cache->getthisserverssubjectname(), kAgentSubject);
    // Not provisioned yet is a state, not a failure.
    const auto told =
        zvtest::LinesContaining("deviceID empty, cannot proceed to create certificate data");
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(static_cast<std::uint64_t>(ywCore::logger::info), told[0].level);
    EXPECT_FALSE(cache->CheckCertificate("A1", false, false));
    EXPECT_THROW(cache->CheckCertificate("A1", false, true), w32_exception);
}

TEST_F(CacheTest, EqualSubjectsKeepOneEntryHoldingTheCaCertificate) {
    const auto& f = certtest::Get();
    WriteAgent(f.agent.get(), f.agentKey.get());
    WriteStoreFile(kAgentSubject, certtest::PemOf(f.ca.get()), "ca");
    auto* settings = CertificateAgentConfig::instance();
    settings->SetCaCertSubject(kAgentSubject);
    settings->SetCaCertStore(StoreName("ca"));
    auto* cache = clientcertificatecache::instance();
    const auto context = cache->getthisserverscertificatecontext();
    EXPECT_TRUE(certtest::SameCertificate(context.certificate(), f.ca.get()));
}

enum class Cached { WithKey, Absent, WithoutKey, WithAnotherKey };

// Whether this server's certificate is usable: the five rows of the rule,
// and a key that belongs to another certificate.
TEST_F(CacheTest, CheckCertificate) {
    const auto& f = certtest::Get();
    const struct {
        const char* name;
        bool sslDisabled;
        bool withSubject;
        Cached cached;
        bool required;
        std::optional<bool> result;  // nullopt: w32_exception 9
    } cases[] = {
        {"SSL disabled", true, true, Cached::Absent, true, false},
        {"no subject", false, false, Cached::Absent, true, false},
        {"with key", false, true, Cached::WithKey, false, true},
        {"with key, required", false, true, Cached::WithKey, true, true},
        {"absent", false, true, Cached::Absent, false, false},
        {"absent, required", false, true, Cached::Absent, true, std::nullopt},
        {"without key", false, true, Cached::WithoutKey, false, false},
        {"without key, required", false, true, Cached::WithoutKey, true, std::nullopt},
        {"another certificate's key", false, true, Cached::WithAnotherKey, false, false},
        {"another certificate's key, required", false, true, Cached::WithAnotherKey, true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSettings(c.withSubject ? "A1" : "");
        fs::remove(Store() / (kAgentSubject + ".pem"));
        if (c.cached == Cached::WithKey) WriteAgent(f.agent.get(), f.agentKey.get());
        if (c.cached == Cached::WithoutKey) WriteAgent(f.agent.get(), nullptr);
        if (c.cached == Cached::WithAnotherKey) WriteAgent(f.agent.get(), f.otherKey.get());
        auto* cache = clientcertificatecache::instance();
        zvtest::ClearLog();
        try {
            const bool usable = cache->CheckCertificate("A1", c.sslDisabled, c.required);
            ASSERT_TRUE(c.result.has_value()) << "no exception";
            EXPECT_EQ(usable, *c.result);
        } catch (const w32_exception& e) {
            ASSERT_FALSE(c.result.has_value()) << e.what();
            EXPECT_EQ(e.GetErrorCode(), 9u);
            const std::string text =
                "Failed to load certificate with Subject [" + kAgentSubject + "]";
            EXPECT_EQ(e.what(), text);
            EXPECT_TRUE(zvtest::AnyLogContains(text));
        }
        if (c.cached == Cached::WithoutKey) {
            EXPECT_TRUE(zvtest::AnyLogContains("key size [0], returns flag [0]"));
        }
        if (c.cached == Cached::WithAnotherKey) {
            const auto mismatch =
                zvtest::LinesContaining("private key doesn't match certificate, SSLERROR [");
            ASSERT_EQ(mismatch.size(), 1u);
            EXPECT_EQ(mismatch[0].level, ywCore::logger::warning);
            const auto size = zvtest::LinesContaining("], returns flag [0]");
            ASSERT_EQ(size.size(), 1u);
            EXPECT_EQ(size[0].level, ywCore::logger::warning);
            EXPECT_EQ(size[0].text.find("key size [0]"), std::string::npos);
        }
        if (c.sslDisabled) {
            EXPECT_TRUE(zvtest::AnyLogContains(
                "read device ID [A1], SSL was disabled by command line option"));
        }
    }
    EXPECT_FALSE(clientcertificatecache::ValidateCertificate(ywCertMgmt::AutoCertContext_t()));
    EXPECT_TRUE(zvtest::AnyLogContains("certificate context is NULL"));
}

TEST_F(CacheTest, PrincipalNames) {
    const auto& f = certtest::Get();
    WriteAgent(f.agent.get(), f.agentKey.get());
    auto* cache = clientcertificatecache::instance();
    // Without the CA entry the CA text comes first.
    try {
        cache->createserverfullsicspn("B2");
        ADD_FAILURE() << "made";
    } catch (const ywException& e) {
        EXPECT_EQ(e.GetErrorCode(), 9u);
        EXPECT_NE(std::string(e.what()).find("cannot find the CA certificate"), std::string::npos);
    }
    EXPECT_TRUE(zvtest::AnyLogContains("failed to find CA certificate for " + kCaSubject));

    WriteCa();
    cache->reinitialize();
    EXPECT_EQ(cache->createserverfullsicspn("B2"),
              "fullsic:\\<CN=" + kCaSubject + ">\\<CN=Yarrowen Server (B2)>");
    EXPECT_EQ(cache->createthisserversfullsicspn(), "");
    EXPECT_TRUE(zvtest::AnyLogContains("fullsic is []."));
    EXPECT_THROW(clientcertificatecache::GeneratePrincipalName(ywCertMgmt::AutoCertContext_t()),
                 ywException);
    EXPECT_TRUE(zvtest::AnyLogContains("failed with invalid (NULL) certificate context"));
}

}  // namespace
