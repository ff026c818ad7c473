// The agent certificate the agent state keeps, the CA pin, the server
// certificate the local HTTPS server remembers, and the trust list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "CertMgtX509/tests/cert_fixtures.h"
#include "CertMgtX509/x509Helpers.h"
#include "agent_test_support.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/errors/exceptions.h"
#include "log_capture.h"

namespace {

using agenttest::Document;
using agenttest::Executer;
using ywCertMgmt::clientcertificatecache;
namespace fs = boost::filesystem;

const std::string kDeviceId = "A1";
const std::string kAgentSubject = "Yarrowen Server (A1)";
const std::string kCaSubject = "Yarrowen CA ()";

std::string Thumbprint(X509* certificate) {
    return zvCertMgtX509::OpenSSLHelpers::x509_fingerprint(certificate);
}

class TrustTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
        fs::create_directories(Store());
    }
    void TearDown() override {
        TaskExecuter::destroy();
        clientcertificatecache::destroy();
        ywCertMgmt::CertificateAgentConfig::destroy();
        boost::system::error_code ec;
        fs::remove_all(Store(), ec);
        FreshLogCaptureTest::TearDown();
    }
    TaskExecuter& Configured(const std::string& sections = "") {
        auto document = Document(Executer("") + sections);
        TaskExecuter::instance()->ProcessConfigXml(document);
        return *TaskExecuter::instance();
    }
    // The agent state over a store of the test's own, read afresh.
    TaskExecuter& WithStore() {
        TaskExecuter& te = Configured();
        TaskExecuter::SetDeviceID(kDeviceId);
        ywCertMgmt::CertificateAgentConfig::instance()->SetCertStore(StoreName());
        clientcertificatecache::destroy();
        return te;
    }
    static std::string StoreName() { return "zvtest-trust-" + std::to_string(::getpid()); }
    static fs::path Store() {
        return fs::path(zv::directories::GetProgramDirectory()) / StoreName();
    }
    static void WriteStoreFile(const std::string& subject, const std::string& content) {
        zvtest::WriteFile((Store() / (subject + ".pem")).string(), content);
    }
};

TEST_F(TrustTest, ThumbprintsAreOneEntryWhateverTheirBlanksAndCase) {
    TaskExecuter& te = Configured();
    te.SetThumbprintTrusted("ab cd ef");
    EXPECT_TRUE(te.IsThumbprintTrusted("ABCDEF"));
    EXPECT_TRUE(te.IsThumbprintTrusted(" Ab Cd eF "));
    EXPECT_FALSE(te.IsThumbprintTrusted("ABCDEE"));
    te.SetThumbprintTrusted("ABCDEF");
    EXPECT_TRUE(
        zvtest::AnyLogContains("certificate thumbprint [ABCDEF], trusted [1], total trusted [1]"));
}

// The lifetime is the synchronous server queue's receive time-out, lowered
// here to one second: what is not looked up or set again within it goes at
// the next clean-up.
TEST_F(TrustTest, CleanupDropsOnlyEntriesUntouchedForTheTrustLifetime) {
    TaskExecuter& te = Configured(
        "<wp_server_queue><receive_queue_timeout>1</receive_queue_timeout></wp_server_queue>");
    te.SetThumbprintTrusted("AA");
    te.SetThumbprintTrusted("BB");
    te.SetThumbprintTrusted("CC");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(te.IsThumbprintTrusted("bb"));
    te.SetThumbprintTrusted("cc");
    te.CleanupThumbprintTrusted();
    const auto none = zvtest::LinesContaining(" - removed thumbprints [0], total [3]");
    ASSERT_EQ(1u, none.size());
    EXPECT_EQ(ywCore::logger::verbose, none[0].level);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    zvtest::ClearLog();
    te.CleanupThumbprintTrusted();
    const auto lines = zvtest::LinesContaining(" - removed thumbprints [1], total [2]");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(ywCore::logger::info, lines[0].level);
    // The function name and this text each bring their " - ".
    EXPECT_NE(lines[0].full.find(" -  - removed thumbprints"), std::string::npos);
    EXPECT_FALSE(te.IsThumbprintTrusted("AA"));
    EXPECT_TRUE(te.IsThumbprintTrusted("BB"));
    EXPECT_TRUE(te.IsThumbprintTrusted("CC"));
}

TEST_F(TrustTest, MatchOnlyChangesTheStateForTheRememberedThumbprint) {
    TaskExecuter& te = Configured();
    EXPECT_EQ(std::make_pair(0, std::string()), te.GetAmsCertificateThumbprint());
    EXPECT_TRUE(te.MatchAmsCertificateThumbprint(1, "abcdef01", false));
    EXPECT_EQ(std::make_pair(1, std::string("abcdef01")), te.GetAmsCertificateThumbprint());

    EXPECT_FALSE(te.MatchAmsCertificateThumbprint(2, "abcdef02", true));
    EXPECT_EQ(std::make_pair(1, std::string("abcdef01")), te.GetAmsCertificateThumbprint());
    EXPECT_FALSE(te.MatchAmsCertificateThumbprint(2, "abcdef0", true));

    EXPECT_TRUE(te.MatchAmsCertificateThumbprint(2, "ABCDEF01", true));
    EXPECT_EQ(std::make_pair(2, std::string("abcdef01")), te.GetAmsCertificateThumbprint());
}

// A thumbprint taken from a request may carry a NUL: the texts must agree in
// full, not only up to the first NUL, before the state is raised.
TEST_F(TrustTest, MatchOnlyComparesTheWholeText) {
    TaskExecuter& te = Configured();
    const std::string withNul("ABCDEF01\0tail", 13);
    ASSERT_TRUE(te.MatchAmsCertificateThumbprint(1, "abcdef01", false));
    EXPECT_FALSE(te.MatchAmsCertificateThumbprint(2, withNul, true));
    EXPECT_EQ(std::make_pair(1, std::string("abcdef01")), te.GetAmsCertificateThumbprint());

    ASSERT_TRUE(te.MatchAmsCertificateThumbprint(1, withNul, false));
    EXPECT_FALSE(te.MatchAmsCertificateThumbprint(2, "abcdef01", true));
    EXPECT_TRUE(te.MatchAmsCertificateThumbprint(2, std::string("abcdef01\0TAIL", 13), true));
    EXPECT_EQ(2, te.GetAmsCertificateThumbprint().first);

    // Two empty texts are equal.
    ASSERT_TRUE(te.MatchAmsCertificateThumbprint(1, "", false));
    EXPECT_TRUE(te.MatchAmsCertificateThumbprint(2, "", true));
}

TEST_F(TrustTest, AgentThumbprintOnlyWhileACertificateIsLoaded) {
    TaskExecuter& te = WithStore();
    EXPECT_EQ("", te.AgentCertificateThumbprint());

    const auto& f = certtest::Get();
    WriteStoreFile(kAgentSubject,
                   certtest::PemOf(f.agent.get()) + certtest::PemOf(f.agentKey.get()));
    WriteStoreFile(kCaSubject, certtest::PemOf(f.ca.get()));
    ASSERT_TRUE(te.CheckCertificate(true));
    EXPECT_EQ(Thumbprint(f.agent.get()), te.AgentCertificateThumbprint());
    EXPECT_EQ(Thumbprint(f.agent.get()), te.GetAgentCertificateInfo().thumbprint);

    // The certificate goes; a required check fails and the old one is no
    // longer reported.
    fs::remove(Store() / (kAgentSubject + ".pem"));
    clientcertificatecache::destroy();
    try {
        te.CheckCertificate(true);
        ADD_FAILURE() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(9u, e.GetErrorCode());
        EXPECT_EQ(0u, std::string(e.what()).find("Failed to load certificate with Subject ["));
    }
    EXPECT_EQ("", te.AgentCertificateThumbprint());
    EXPECT_EQ("", te.GetAgentCertificateInfo().thumbprint);
    EXPECT_FALSE(te.CheckCertificate(false));
}

TEST_F(TrustTest, CaPinIsTheTopOfTheAgentCertificatesChain) {
    const auto& f = certtest::Get();
    {
        TaskExecuter& te = WithStore();
        WriteStoreFile(kAgentSubject,
                       certtest::PemOf(f.agent.get()) + certtest::PemOf(f.agentKey.get()));
        WriteStoreFile(kCaSubject, certtest::PemOf(f.ca.get()));
        EXPECT_EQ(Thumbprint(f.ca.get()), te.CACertificateThumbprint());
        EXPECT_TRUE(zvtest::AnyLogContains("chain length [2], CA Thumbprint [" +
                                           Thumbprint(f.ca.get()) + "], return code [0]"));
    }
    // A self-signed agent certificate that is its own CA.
    const auto key = certtest::NewRsaKey();
    const auto self = certtest::MakeCertificate({{{"CN", "Self"}}, {0x05}, false, key.get()});
    WriteStoreFile(kAgentSubject, certtest::PemOf(self.get()) + certtest::PemOf(key.get()));
    WriteStoreFile(kCaSubject, certtest::PemOf(self.get()));
    clientcertificatecache::destroy();
    EXPECT_EQ(Thumbprint(self.get()), TaskExecuter::instance()->CACertificateThumbprint());

    // Without an agent certificate there is no pin.
    fs::remove_all(Store());
    clientcertificatecache::destroy();
    EXPECT_EQ("", TaskExecuter::instance()->CACertificateThumbprint());
}

}  // namespace
