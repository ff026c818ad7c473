// The certificate verbs of the command-line provisioner: installing a CA
// file and a PKCS#12 agent certificate (with a given, a file, a dialog or a
// CA-derived password, and proxy credentials encrypted for the new
// certificate), configuring an installed certificate, and deleting the agent
// certificate with its signer and store. Certificates are made at test
// time; the stores are folders of this test process's own name beside the
// test program, removed after each test.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <deque>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "AsyncRpcCommon/xml/MapXml.h"
#include "CertMgtX509/RsaEncryptDecrypt.h"
#include "CertMgtX509/tests/cert_fixtures.h"
#include "Provision.Client.Lib/base/ExitCleaner.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/provisioning/ProvisionAgent.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "app_data.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/ClientCertificateCache.h"
#include "certmgmt/DefaultCertSettings.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "provision_cert_fixtures.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using certtest::PemOf;
using certtest::PkeyPtr;
using certtest::X509Ptr;
using ProvisionClientLib::CmdLineProvisioner;
using provtest::DerText;
using provtest::MakeCa;
using provtest::MakeLeaf;
using provtest::Pkcs12Of;

constexpr const char* kDevice = "7d1e2f3a-4b5c-4d6e-8f70-81a2b3c4d5e6";
const std::string kCaSubject = "Test CA";
const std::string kAgentSubject = std::string("Test Agent (") + kDevice + ")";

struct Keys {
    PkeyPtr ca = certtest::NewRsaKey();
    PkeyPtr agent = certtest::NewRsaKey();
};
const Keys& K() {
    static const Keys keys;
    return keys;
}

std::string StoreDir(const std::string& store) {
    return (fs::path(zv::directories::GetProgramDirectory()) / store).string();
}

std::string ConfigValue(const std::string& file, const std::string& path) {
    ywAsyncRpcCommon::CMapXml document;
    utf_string error;
    if (!document.LoadXml(file, error)) return "<no document>";
    const auto* node = document.FindChild("configuration." + path);
    return node == nullptr ? "<absent>" : node->data();
}

std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    boost::system::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The SHA-256 of the text in Base64, computed here with OpenSSL alone.
std::string Sha256Base64(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char encoded[2 * EVP_MAX_MD_SIZE];
    const int size = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(encoded), size);
}

std::string UpperSha1(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha1(), digest, &length);
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// Answers each password query with the next queued text, then "".
class QueuedPasswordDialog : public ProvisionClientLib::ICertPasswordDialog {
public:
    explicit QueuedPasswordDialog(std::deque<std::string> answers)
        : m_answers(std::move(answers)) {}
    utf_string GetPassword() const override { return m_last; }
    utf_string GetCertPassword(const OnOkFunc_t&) override {
        ++asked;
        m_last.clear();
        if (!m_answers.empty()) {
            m_last = m_answers.front();
            m_answers.pop_front();
        }
        return m_last;
    }
    int asked = 0;

private:
    std::deque<std::string> m_answers;
    std::string m_last;
};

// Standard input for ShowMessage's wait and standard output captured.
struct Console {
    Console() : m_old(std::cin.rdbuf(m_in.rdbuf())) { testing::internal::CaptureStdout(); }
    ~Console() {
        std::cin.rdbuf(m_old);
        if (!m_taken) testing::internal::GetCapturedStdout();
    }
    std::string Output() {
        m_taken = true;
        return testing::internal::GetCapturedStdout();
    }
    std::istringstream m_in{std::string(20, '\n')};
    std::streambuf* m_old;
    bool m_taken = false;
};

class CertCommandsTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        zvtest::ProcessAppData();
        ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider().fips = false;
        fs::create_directories(StoreDir(caStore_));
        fs::create_directories(StoreDir(agentStore_));
    }
    void TearDown() override {
        boost::system::error_code ec;
        for (const auto& store : {caStore_, agentStore_}) fs::remove_all(StoreDir(store), ec);
        ywCertMgmt::clientcertificatecache::destroy();
        ywCertMgmt::CertificateAgentConfig::destroy();
        FreshLogCaptureTest::TearDown();
    }

    // Files of a CA and an agent certificate it issued, the agent's PKCS#12
    // under the password, and the arguments that install them into this
    // test's stores.
    ywCore::CommandLineArgs InstallArgs(const std::string& password, X509* ca, X509* agent) {
        zvtest::WriteFile(caFile_, DerText(ca));
        zvtest::WriteFile(p12File_, Pkcs12Of(agent, K().agent.get(), password));
        ywCore::CommandLineArgs args;
        args.Set("ca_cert", caFile_.c_str());
        args.Set("cert", p12File_.c_str());
        args.Set("ca_store", caStore_.c_str());
        args.Set("cert_store", agentStore_.c_str());
        return args;
    }
    // The code and text the verb threw; 0 when it returned.
    static std::pair<DWORD, std::string> Thrown(const std::function<void()>& verb) {
        try {
            verb();
        } catch (const w32_exception& e) {
            return {e.GetErrorCode(), e.what()};
        }
        return {0, ""};
    }

    const std::string pid_ = std::to_string(::getpid());
    const std::string caStore_ = "zvtest-certcmd-ca-" + pid_;
    const std::string agentStore_ = "zvtest-certcmd-agent-" + pid_;
    zvtest::TempFolder folder_{"zv-certcmd"};
    const std::string cfg_ = folder_.str("zviagent.cfg");
    const std::string caFile_ = folder_.str("ca.der");
    const std::string p12File_ = folder_.str("agent.p12");
    X509Ptr ca_ = MakeCa(kCaSubject, 0x02, K().ca.get());
    X509Ptr agent_ = MakeLeaf(kAgentSubject, 0x04, K().agent.get(), ca_.get(), K().ca.get());
};

TEST(CaPasswordSerialRest, SkipsLeadingZeroAndFPairsButNeverTheLastPair) {
    const struct {
        const char* serial;
        const char* rest;
    } rows[] = {{"0000AB", "AB"}, {"00", "00"},     {"FFFF01", "01"}, {"0FF1", "1"},
                {"0A12", "0A12"}, {"ffff", "ff"},   {"0ff", "0ff"},   {"00ff7e", "7e"},
                {"", ""},         {"1234", "1234"}, {"0", "0"}};
    for (const auto& row : rows) {
        EXPECT_EQ(row.rest, CmdLineProvisioner::CaPasswordSerialRest(row.serial)) << row.serial;
    }
}

TEST_F(CertCommandsTest, InstallRefusesMissingOrBadInputWithItsCodeAndText) {
    zvtest::WriteFile(folder_.str("garbage.der"), "not a certificate");
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> args;
        DWORD code;
        std::string text;
    } rows[] = {
        {"no ca_cert",
         {{"cert", p12File_}, {"pwd", "pw"}},
         22,
         "ca_cert parameter for CA certificate filename is required"},
        {"no cert",
         {{"ca_cert", caFile_}, {"pwd", "pw"}},
         22,
         "cert parameter for Agent certificate filename is required"},
        {"missing CA file",
         {{"ca_cert", folder_.str("none.der")}, {"cert", p12File_}, {"pwd", "pw"}},
         2,
         "InstallWithCertificate - CA Certificate file [" + folder_.str("none.der") +
             "] does not exist."},
        {"CA not DER",
         {{"ca_cert", folder_.str("garbage.der")}, {"cert", p12File_}, {"pwd", "pw"}},
         13,
         " - failed to load DER certificate from file [" + folder_.str("garbage.der") + "]"},
        {"no password",
         {{"ca_cert", caFile_}, {"cert", p12File_}},
         0xFFFFFFFF,
         "Certificate password is still empty"},
        {"missing agent file",
         {{"ca_cert", caFile_}, {"cert", folder_.str("none.p12")}, {"pwd", "pw"}},
         2,
         "InstallWithCertificate - Certificate file [" + folder_.str("none.p12") +
             "] does not exist."},
    };
    InstallArgs("pw", ca_.get(), agent_.get());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ywCore::CommandLineArgs args;
        for (const auto& arg : row.args) args.Set(arg.first.c_str(), arg.second.c_str());
        CmdLineProvisioner provisioner(cfg_, false);
        const auto thrown = Thrown([&] { provisioner.InstallWithCertificate(args); });
        EXPECT_EQ(row.code, thrown.first);
        EXPECT_TRUE(boost::algorithm::ends_with(thrown.second, row.text)) << thrown.second;
    }
    EXPECT_FALSE(fs::exists(cfg_));
    EXPECT_TRUE(Listing(StoreDir(agentStore_)).empty());
}

TEST_F(CertCommandsTest, WrongPasswordIsEchoedWithoutDialogAndAskedAgainWithOne) {
    const std::string failed = "Failed to load PKCS12 certificate [" + p12File_ + "]";
    {
        ywCore::CommandLineArgs args = InstallArgs("right", ca_.get(), agent_.get());
        args.Set("pwd", "wrong");
        CmdLineProvisioner provisioner(cfg_, true);
        Console console;
        const auto thrown = Thrown([&] { provisioner.InstallWithCertificate(args); });
        EXPECT_EQ(13u, thrown.first);
        EXPECT_TRUE(boost::algorithm::ends_with(
            thrown.second, " - failed to load PKCS12 certificate from file [" + p12File_ + "]"));
        EXPECT_NE(std::string::npos, console.Output().find(failed + "\n"));
    }
    // With a dialog: shown, asked again until an empty answer.
    {
        ywCore::CommandLineArgs args = InstallArgs("right", ca_.get(), agent_.get());
        args.Set("pwd", "wrong");
        auto dialog = std::make_shared<QueuedPasswordDialog>(std::deque<std::string>{"still"});
        CmdLineProvisioner provisioner(cfg_, false);
        provisioner.SetCertPasswordDialog(dialog);
        Console console;
        zvtest::ClearLog();
        EXPECT_EQ(13u, Thrown([&] { provisioner.InstallWithCertificate(args); }).first);
        EXPECT_EQ(2, dialog->asked);
        const std::string shown = console.Output();
        EXPECT_EQ(2u, zvtest::LinesContaining(failed).size());
        EXPECT_NE(std::string::npos, shown.find("Zorvik Agent Provisioning\n" + failed + "\n"));
    }
    EXPECT_FALSE(fs::exists(cfg_));
    // A dialog that gives the right password after a wrong one installs;
    // so does a dialog asked for a password that was never given.
    for (const auto& answers :
         {std::deque<std::string>{"still", "right"}, std::deque<std::string>{"right"}}) {
        fs::remove(cfg_);
        ywCore::CommandLineArgs args = InstallArgs("right", ca_.get(), agent_.get());
        if (answers.size() == 2) args.Set("pwd", "wrong");
        auto dialog = std::make_shared<QueuedPasswordDialog>(answers);
        CmdLineProvisioner provisioner(cfg_, false);
        provisioner.SetCertPasswordDialog(dialog);
        Console console;
        EXPECT_EQ(0u, provisioner.InstallWithCertificate(args));
        EXPECT_EQ(static_cast<int>(answers.size()), dialog->asked);
        EXPECT_EQ(kAgentSubject, ConfigValue(cfg_, "certificate.CertSubject"));
    }
}

TEST_F(CertCommandsTest, InstallWritesTheIdentityWithTheDeviceIdTheOptionsChoose) {
    zvtest::WriteFile(folder_.str("pw.txt"), "\n   \n  p w-7Q  \nother\n");
    const struct {
        const char* name;
        bool runProvision;
        const char* deviceId;
        std::string expectedId;  // empty: a placeholder
        const char* mode;
    } rows[] = {
        {"subject", false, "", kDevice, "agent"},
        {"run_provision", true, "", "", "provision"},
        {"run_provision with device_id", true, "given-id", "given-id", "provision"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(cfg_);
        ywCore::CommandLineArgs args = InstallArgs("p w-7Q", ca_.get(), agent_.get());
        args.Set("pwd", "ignored");
        args.Set("pwd_file", folder_.str("pw.txt").c_str());
        if (row.runProvision) args.Set("run_provision", "true");
        if (*row.deviceId) args.Set("device_id", row.deviceId);
        CmdLineProvisioner provisioner(cfg_, false);
        ASSERT_EQ(0u, provisioner.InstallWithCertificate(args));
        const std::string id = ConfigValue(cfg_, "executer.deviceID");
        if (row.expectedId.empty()) {
            EXPECT_TRUE(boost::algorithm::starts_with(id, "run_provision_deviceID_")) << id;
        } else {
            EXPECT_EQ(row.expectedId, id);
        }
        EXPECT_EQ(row.mode, ConfigValue(cfg_, "executer.ExecutionMode"));
        EXPECT_EQ(kAgentSubject, ConfigValue(cfg_, "certificate.CertSubject"));
        EXPECT_EQ(agentStore_, ConfigValue(cfg_, "certificate.CertStore"));
        EXPECT_EQ(kCaSubject, ConfigValue(cfg_, "certificate.CACertSubject"));
        EXPECT_EQ(std::vector<std::string>{kAgentSubject + ".pem"}, Listing(StoreDir(agentStore_)));
        EXPECT_EQ(std::vector<std::string>{kCaSubject + ".pem"}, Listing(StoreDir(caStore_)));
    }
    // The password never reaches a log line in clear.
    EXPECT_FALSE(zvtest::AnyLogContains("p w-7Q"));
}

TEST_F(CertCommandsTest, CaPasswordIsDerivedFromSubjectSerialRestAndThumbprint) {
    // Serial FF FF 01 is written "ffff01": both FF pairs go, "01" stays.
    X509Ptr ca = certtest::MakeCertificate(
        {{{"CN", "Spaced Test CA"}}, {0xFF, 0xFF, 0x01}, false, K().ca.get()});
    X509Ptr agent = MakeLeaf(kAgentSubject, 0x09, K().agent.get(), ca.get(), K().ca.get());
    const std::string password = Sha256Base64("SpacedTestCA01" + UpperSha1(ca.get()));
    ywCore::CommandLineArgs args = InstallArgs(password, ca.get(), agent.get());
    args.Set("ca_pwd", "true");
    args.Set("pwd", "overridden");
    CmdLineProvisioner provisioner(cfg_, false);
    EXPECT_EQ(0u, provisioner.InstallWithCertificate(args));
    EXPECT_TRUE(zvtest::AnyLogContains("certificate password was derived from CA certificate"));
    EXPECT_EQ("Spaced Test CA", ConfigValue(cfg_, "certificate.CACertSubject"));
}

TEST_F(CertCommandsTest, ProxyCredentialsAreDecryptedWithTheNewCertificatesKey) {
    ywCertMgmt::AutoCertContext_X509_t cert(agent_.get(), false);
    ywCertMgmt::Auto_EVP_PKEY_t key(K().agent.get(), false);
    zvCertMgtX509::RsaEncryptDecrypt rsa(cert, key);
    {
        ywCore::CommandLineArgs args = InstallArgs("pw", ca_.get(), agent_.get());
        args.Set("pwd", "pw");
        args.Set("proxy_access_type", "user_provided");
        args.Set("proxy_uri", "http://proxy.example:3128");
        args.Set("proxy_username", rsa.EncryptToBase64Text("  bob  ").c_str());
        args.Set("proxy_password", rsa.EncryptToBase64Text("hunter2").c_str());
        CmdLineProvisioner provisioner(cfg_, false);
        ASSERT_EQ(0u, provisioner.InstallWithCertificate(args));
        EXPECT_EQ("3", ConfigValue(cfg_, "httpproxy.accessType"));
        EXPECT_EQ("http://proxy.example:3128", ConfigValue(cfg_, "httpproxy.uri"));
        EXPECT_EQ("bob", ConfigValue(cfg_, "httpproxy.username"));
        const std::string stored = ConfigValue(cfg_, "httpproxy.password");
        EXPECT_NE("hunter2", stored);
        EXPECT_EQ("hunter2", ywCore::securestring::FromBase64(stored).decrypted().str());
        EXPECT_TRUE(zvtest::AnyLogContains("setting proxy credentials username[  bob  ]"));
    }
    // Credentials that were not encrypted for this certificate: logged, and
    // the proxy stays "user_provided" without credentials.
    fs::remove(cfg_);
    ywCore::CommandLineArgs args = InstallArgs("pw", ca_.get(), agent_.get());
    args.Set("pwd", "pw");
    args.Set("proxy_access_type", "user_provided");
    args.Set("proxy_uri", "http://proxy.example:3128");
    args.Set("proxy_password", "bm90IGVuY3J5cHRlZA==");
    CmdLineProvisioner provisioner(cfg_, false);
    ASSERT_EQ(0u, provisioner.InstallWithCertificate(args));
    EXPECT_TRUE(
        zvtest::AnyLogContains("failed to decrypt password using provisioning certificate"));
    EXPECT_TRUE(zvtest::AnyLogContains("wrong proxy credentials were passed"));
    EXPECT_EQ("3", ConfigValue(cfg_, "httpproxy.accessType"));
    EXPECT_EQ("", ConfigValue(cfg_, "httpproxy.username"));
}

TEST_F(CertCommandsTest, UseCertificateConfiguresAnInstalledCertificateOrRefusesWithoutOne) {
    CmdLineProvisioner provisioner(cfg_, false);
    ywCore::CommandLineArgs none;
    none.Set("store", agentStore_.c_str());
    const auto thrown = Thrown([&] { provisioner.UseCertificate(none); });
    EXPECT_EQ(22u, thrown.first);
    EXPECT_EQ("Certificate parameters are undefined", thrown.second);

    // Self-signed: its CA is itself, so no other store is read.
    X509Ptr self =
        certtest::MakeCertificate({{{"CN", kAgentSubject}}, {0x0C}, false, K().agent.get()});
    zvtest::WriteFile(StoreDir(agentStore_) + "/agent.pem",
                      PemOf(self.get()) + PemOf(K().agent.get()));
    ywCore::CommandLineArgs args;
    args.Set("store", agentStore_.c_str());
    args.Set("subject", kAgentSubject.c_str());
    args.Set("device_id", "use-id");
    EXPECT_EQ(0u, provisioner.UseCertificate(args));
    EXPECT_EQ("use-id", ConfigValue(cfg_, "executer.deviceID"));
    EXPECT_EQ("agent", ConfigValue(cfg_, "executer.ExecutionMode"));
    EXPECT_EQ(kAgentSubject, ConfigValue(cfg_, "certificate.CertSubject"));
    // The configuration names the store the certificate was found in, not
    // the default one the agent would look in without it.
    EXPECT_EQ(agentStore_, ConfigValue(cfg_, "certificate.CertStore"));
}

TEST_F(CertCommandsTest, DeleteCertificateFollowsItsFlagsAndSparesThePlatformCertificate) {
    const std::string astrelStore = "My";
    // The signer of a certificate without a chain of its own is the CA of
    // the agent's certificate cache.
    zvtest::WriteFile(StoreDir(caStore_) + "/" + kCaSubject + ".pem",
                      PemOf(ca_.get()) + PemOf(K().ca.get()));
    auto* settings = ywCertMgmt::CertificateAgentConfig::instance();
    settings->SetDeviceID(kDevice);
    settings->SetCaCertStore(caStore_);
    settings->SetCaCertSubject(kCaSubject);
    settings->SetCertStore(caStore_);
    settings->SetCertSubject(kCaSubject);
    ywCertMgmt::clientcertificatecache::instance()->reinitialize();
    ASSERT_TRUE(
        ywCertMgmt::clientcertificatecache::instance()->getthisserverscacertificatecontext());

    const std::string platformStore = "My";
    const struct {
        const char* name;
        const char* store;  // "agent": this test's agent store
        const char* subject;
        const char* flags;
        bool ownChain;   // the agent's file carries two more certificates: a chain of 3
        bool withOther;  // an unrelated certificate shares the store
        DWORD code;
        std::vector<std::string> left;  // files left; "<gone>": the store is removed
    } rows[] = {
        {"signer and empty store",
         "agent",
         kAgentSubject.c_str(),
         "deleteSigningCert=true deleteCertStore=true",
         false,
         false,
         0,
         {"<gone>"}},
        {"a store that is not empty stays",
         "agent",
         kAgentSubject.c_str(),
         "deleteSigningCert=true deleteCertStore=true",
         false,
         true,
         0,
         {"other.pem"}},
        {"signer only",
         "agent",
         kAgentSubject.c_str(),
         "deleteSigningCert=true",
         false,
         false,
         0,
         {}},
        {"neither by default outside the default store",
         "agent",
         kAgentSubject.c_str(),
         "",
         false,
         false,
         0,
         {"ca.pem"}},
        {"chain of another length keeps the signer",
         "agent",
         kAgentSubject.c_str(),
         "deleteSigningCert=true deleteCertStore=true",
         true,
         false,
         0,
         {"ca.pem"}},
        {"no matching certificate",
         "agent",
         "Nobody",
         "deleteSigningCert=true",
         false,
         false,
         2,
         {"agent.pem", "ca.pem"}},
        {"missing store",
         "zvtest-certcmd-none",
         kAgentSubject.c_str(),
         "",
         false,
         false,
         2,
         {"<none>"}},
        {"platform certificate", "mY", "zorvik-ASTREL", "", false, false, 2, {"agent.pem"}},
        {"platform certificate allowed",
         "My",
         "Zorvik-Astrel",
         "deleteAstrelCert=true",
         false,
         false,
         0,
         {}},
    };
    X509Ptr astrel = MakeLeaf("Zorvik-Astrel", 0x0A, K().agent.get(), ca_.get(), K().ca.get());
    X509Ptr other = MakeLeaf("Other", 0x0B, K().agent.get(), ca_.get(), K().ca.get());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool platform = boost::algorithm::iequals(row.store, platformStore);
        const std::string folder = StoreDir(platform ? platformStore : agentStore_);
        fs::create_directories(folder);
        X509* leaf = platform ? astrel.get() : agent_.get();
        zvtest::WriteFile(folder + "/agent.pem",
                          PemOf(leaf) + PemOf(K().agent.get()) +
                              (row.ownChain ? PemOf(ca_.get()) + PemOf(other.get()) : ""));
        if (!platform) zvtest::WriteFile(folder + "/ca.pem", PemOf(ca_.get()));
        if (row.withOther) zvtest::WriteFile(folder + "/other.pem", PemOf(other.get()));
        const std::string store = std::string(row.store) == "agent" ? agentStore_ : row.store;
        ywCore::CommandLineArgs args;
        args.ParseCommandLine(row.flags, false);
        args.Set("store", store.c_str());
        args.Set("subject", row.subject);
        CmdLineProvisioner provisioner(cfg_, false);
        EXPECT_EQ(row.code, provisioner.DeleteCertificate(args));
        if (row.left == std::vector<std::string>{"<gone>"}) {
            EXPECT_FALSE(fs::exists(folder));
        } else if (row.left != std::vector<std::string>{"<none>"}) {
            EXPECT_EQ(row.left, Listing(folder));
        }
        boost::system::error_code ec;
        fs::remove_all(folder, ec);
    }
    EXPECT_TRUE(
        zvtest::AnyLogContains("invalid chain length [3] certificates, will not delete "
                               "Signing Certificate"));
}

// Passive provisioning: the configured certificate gives way to a temporary
// self-signed one only once the configuration naming that one is written.
TEST_F(CertCommandsTest, ProvisionPassiveReplacesTheIdentityOnlyWhenTheConfigurationIsWritten) {
    X509Ptr old =
        certtest::MakeCertificate({{{"CN", "Old Agent"}}, {0x0D}, false, K().agent.get()});
    const std::string oldPem = StoreDir(agentStore_) + "/Old Agent.pem";
    const std::string oldContent = PemOf(old.get()) + PemOf(K().agent.get());
    const std::string config =
        "<?xml version=\"1.0\"?>\n<configuration><executer><deviceID>old-id</deviceID>"
        "<ExecutionMode>agent</ExecutionMode></executer><certificate><CertStore>" +
        agentStore_ +
        "</CertStore><CertStoreType>LocalMachine</CertStoreType>"
        "<CertSubject>Old Agent</CertSubject></certificate></configuration>\n";
    // The temporary certificate goes to the default store: this test's own.
    const std::string tempStore = caStore_;
    ywCore::CommandLineArgs args;
    args.Set("server_http_port", "17791");
    args.Set("s", "true");

    for (const DWORD saveFailure : {DWORD(5), DWORD(0)}) {
        SCOPED_TRACE(saveFailure);
        zvtest::WriteFile(oldPem, oldContent);
        zvtest::WriteFile(cfg_, config);
        ProvisionClientLib::CExitCleanerManager cleaners;
        CmdLineProvisioner provisioner(cfg_, false);
        provisioner.SetSetStore(tempStore, true);
        provisioner.SetExitCleanerManager(&cleaners);
        ProvisionClientLib::CProvisionAgent::SetConfigSaveFailureForTests(saveFailure);
        const DWORD rc = provisioner.ProvisionPassive(args);
        ProvisionClientLib::CProvisionAgent::SetConfigSaveFailureForTests(0);
        const std::vector<std::string> temporary = Listing(StoreDir(tempStore));
        if (saveFailure != 0) {
            EXPECT_EQ(saveFailure, rc);
            // The old identity stays whole; the temporary certificate goes
            // with the exit cleaners.
            EXPECT_EQ(oldContent, zvtest::ReadFile(oldPem));
            EXPECT_EQ(config, zvtest::ReadFile(cfg_));
            EXPECT_EQ(1u, temporary.size());
            EXPECT_TRUE(provisioner.HasTempClientCertificate());
            cleaners.RemoveAll(false);
            EXPECT_TRUE(Listing(StoreDir(tempStore)).empty());
            continue;
        }
        EXPECT_EQ(0u, rc);
        ASSERT_EQ(1u, temporary.size());
        const std::string subject = temporary[0].substr(0, temporary[0].size() - 4);
        EXPECT_TRUE(boost::algorithm::starts_with(subject, "ZV-Agent-Provision-temp-")) << subject;
        EXPECT_EQ(0600u, certtest::ModeOf(StoreDir(tempStore) + "/" + temporary[0]));
        EXPECT_FALSE(fs::exists(oldPem));
        EXPECT_EQ("provision", ConfigValue(cfg_, "executer.ExecutionMode"));
        EXPECT_EQ("true", ConfigValue(cfg_, "executer.HttpServer"));
        EXPECT_EQ(subject, ConfigValue(cfg_, "certificate.CertSubject"));
        // Forgotten by the provisioner: the exit cleaners leave it.
        cleaners.RemoveAll(false);
        EXPECT_EQ(temporary, Listing(StoreDir(tempStore)));
    }
}

TEST_F(CertCommandsTest, SetSetStoreRefusesAnEmptyNameAndKeepsTheStore) {
    CmdLineProvisioner provisioner(cfg_, false);
    const std::string before = ywCore::DefaultCertSettings::GetStore();
    provisioner.SetSetStore("mine", false);
    EXPECT_EQ("mine", provisioner.GetCertStore());
    EXPECT_EQ(before, ywCore::DefaultCertSettings::GetStore());
    const auto thrown = Thrown([&] { provisioner.SetSetStore("", true); });
    EXPECT_EQ(22u, thrown.first);
    EXPECT_EQ("invalid parameter: empty certificate store", thrown.second);
    EXPECT_EQ("mine", provisioner.GetCertStore());
    provisioner.SetSetStore("theirs", true);
    EXPECT_EQ("theirs", ywCore::DefaultCertSettings::GetStore());
    ywCore::DefaultCertSettings::SetStore(before);
}

}  // namespace
