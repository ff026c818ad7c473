// The command-line provisioner under hostile input: password files that do
// not end or are far larger than any password, and the secrets its log lines
// must not carry in the clear.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>

#include "CertMgtX509/tests/cert_fixtures.h"
#include "Provision.Client.Lib/base/Limits.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "app_data.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "provision_cert_fixtures.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using ProvisionClientLib::CmdLineProvisioner;

// Lowers the password-file bound for one test.
struct PasswordFileBound {
    explicit PasswordFileBound(std::size_t bytes) {
        ProvisionClientLib::kMaxPasswordFileBytes = bytes;
    }
    ~PasswordFileBound() { ProvisionClientLib::kMaxPasswordFileBytes = m_saved; }
    std::size_t m_saved = ProvisionClientLib::kMaxPasswordFileBytes;
};

TEST(PasswordFileReview, ReadingStopsAtTheBoundInsteadOfFillingTheMemory) {
    zvtest::TempFolder folder{"zv-provreview"};
    const PasswordFileBound bound(4096);
    struct Case {
        const char* what;
        std::string content;
        bool found;
        std::string password;
    };
    const Case cases[] = {
        {"password line within the bound",
         std::string(4000, '\n') + "  pw  \n" + std::string(100000, 'x'), true, "pw"},
        {"one line longer than the bound", std::string(5000, 'x') + "\n", false, ""},
        {"blank lines past the bound", std::string(5000, ' ') + "\npw\n", false, ""},
    };
    for (const Case& c : cases) {
        const std::string file = folder.str("pwd.txt");
        zvtest::WriteFile(file, c.content);
        ywCore::CommandLineArgs args;
        args.Set("pwd_file", file.c_str());
        utf_string password;
        EXPECT_EQ(c.found, CmdLineProvisioner::ReadPasswordFile(args, password)) << c.what;
        EXPECT_EQ(c.password, password) << c.what;
    }
    // A device without end gives no password rather than never returning.
    ywCore::CommandLineArgs endless;
    endless.Set("pwd_file", "/dev/zero");
    utf_string password;
    EXPECT_FALSE(CmdLineProvisioner::ReadPasswordFile(endless, password));
    EXPECT_TRUE(password.empty());
}

// Installs a CA and an agent certificate made here into stores of this test
// process's own name beside the test program, removed afterwards.
class InstallReviewTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        zvtest::ProcessAppData();
        ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider().fips = false;
    }
    void TearDown() override {
        boost::system::error_code ec;
        for (const auto& store : {caStore_, agentStore_}) fs::remove_all(StoreDir(store), ec);
        ywCertMgmt::clientcertificatecache::destroy();
        ywCertMgmt::CertificateAgentConfig::destroy();
        FreshLogCaptureTest::TearDown();
    }
    static std::string StoreDir(const std::string& store) {
        return (fs::path(zv::directories::GetProgramDirectory()) / store).string();
    }
    ywCore::CommandLineArgs InstallArgs(const std::string& password) {
        zvtest::WriteFile(caFile_, provtest::DerText(ca_.get()));
        zvtest::WriteFile(p12File_, provtest::Pkcs12Of(agent_.get(), agentKey_.get(), password));
        ywCore::CommandLineArgs args;
        args.Set("ca_cert", caFile_.c_str());
        args.Set("cert", p12File_.c_str());
        args.Set("ca_store", caStore_.c_str());
        args.Set("cert_store", agentStore_.c_str());
        args.Set("pwd", password.c_str());
        return args;
    }

    const std::string pid_ = std::to_string(::getpid());
    const std::string caStore_ = "zvtest-provreview-ca-" + pid_;
    const std::string agentStore_ = "zvtest-provreview-agent-" + pid_;
    zvtest::TempFolder folder_{"zv-provreview"};
    const std::string cfg_ = folder_.str("zviagent.cfg");
    const std::string caFile_ = folder_.str("ca.der");
    const std::string p12File_ = folder_.str("agent.p12");
    certtest::PkeyPtr caKey_ = certtest::NewRsaKey();
    certtest::PkeyPtr agentKey_ = certtest::NewRsaKey();
    certtest::X509Ptr ca_ = provtest::MakeCa("Review CA", 0x02, caKey_.get());
    certtest::X509Ptr agent_ =
        provtest::MakeLeaf("Review Agent (7d1e2f3a-4b5c-4d6e-8f70-81a2b3c4d5e6)", 0x04,
                           agentKey_.get(), ca_.get(), caKey_.get());
};

TEST_F(InstallReviewTest, ProxyUriCredentialsNeverReachTheLogInClear) {
    ywCore::CommandLineArgs args = InstallArgs("pw");
    args.Set("proxy_access_type", "user_provided");
    args.Set("proxy_uri", "http://bob:hunter2@proxy.example:3128");
    CmdLineProvisioner provisioner(cfg_, false);
    ASSERT_EQ(0u, provisioner.InstallWithCertificate(args));
    const auto lines = zvtest::LinesContaining("setting proxy accessType[3], uri[");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::string::npos, lines.front().text.find("hunter2")) << lines.front().text;
    EXPECT_NE(std::string::npos, lines.front().text.find("proxy.example:3128"));
}

}  // namespace
