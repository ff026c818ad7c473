// The secure-string key: a new key re-encrypts every secret of the agent
// configuration, and a re-keying that cannot finish leaves the file, the key
// files and the installed key as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "CertMgtX509/x509Helpers.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "agent_test_support.h"
#include "core/host/directories.h"
#include "core/text/codecs.h"
#include "log_capture.h"

namespace {

using ywAsyncRpcCommon::ConfigUtility;

const char kStore[] = "zvsstest";
// The subject as certificate management reports it: the common name alone.
const char kSubjectPrefix[] = "ZVI-Agent-SecureString-";

std::string ConfigPath() {
    return zv::directories::GetProgramPath() + ".cfg";
}

std::string Encrypt(const std::string& text) {
    return ywCore::securestring(text.c_str()).ToBase64();
}

std::string Decrypt(const std::string& stored) {
    return ywCore::securestring::FromBase64(stored).decrypted().str();
}

std::string Value(const std::string& path) {
    ywAsyncRpcCommon::CMapXml document;
    if (!ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(ConfigPath(), document)) return "";
    const auto* node = document.FindChild("configuration." + path);
    return node ? node->data() : "";
}

// The elements of "PluginDataSec" in the file's order: name, [owner] and
// the deciphered value.
std::vector<std::string> PluginDataSecEntries() {
    std::vector<std::string> entries;
    ywAsyncRpcCommon::CMapXml document;
    if (!ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(ConfigPath(), document)) {
        return entries;
    }
    if (const auto* section = document.FindChild("configuration.PluginDataSec")) {
        for (const auto& child : *section) {
            entries.push_back(child.first + " [" +
                              child.second.get<std::string>("<xmlattr>.owner", "") + "] " +
                              Decrypt(child.second.data()));
        }
    }
    return entries;
}

std::set<std::string> PemFiles(const std::string& store) {
    std::set<std::string> files;
    const auto folder =
        boost::filesystem::path(ConfigUtility::SecureStringCertPath("x", store, true))
            .parent_path();
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        files.insert(it->path().filename().string());
    }
    return files;
}

// Makes a key with its certificate file in the store and installs it as
// the process's secure-string key; returns its subject.
std::string InstallKey(const std::string& subject, const std::string& store) {
    ywCertMgmt::Auto_EVP_PKEY_t key(zvCertMgtX509::OpenSSLHelpers::GenerateRSAKey(2048));
    ywCertMgmt::AutoCertContext_X509_t certificate(zvCertMgtX509::OpenSSLHelpers::GenerateX509(
        key.get(), subject, subject, nullptr,
        zvCertMgtX509::OpenSSLHelpers::GetAlgId(ywCertMgmt::SignAlg_SHA256)));
    ywCertMgmt::AutoCertContext_t record(new ywCertMgmt::CertContext_t());
    record.get()->certificate = std::move(certificate);
    record.get()->privateKey = std::move(key);
    const SecureStringCertificateAdapter adapter{ywCertMgmt::CertificateContext(record)};
    ywAsyncRpcCommon::CMapXml unused("configuration");
    ConfigUtility::SetupSecureString(adapter, store, unused);
    EXPECT_EQ(0u, ConfigUtility::InitSecureString(adapter.GetSubject(), store, ""));
    return adapter.GetSubject();
}

// Certificate services whose RSA provider cannot be made for new
// secure-string keys, as when their file cannot be read back.
class NewKeyRefused : public ywAsyncRpcCommon::ICertificateServices {
public:
    explicit NewKeyRefused(std::shared_ptr<ywAsyncRpcCommon::ICertificateServices> real)
        : m_real(std::move(real)) {}
    utf_string StorePath(const utf_string& store, bool readOnly, DWORD flags) override {
        return m_real->StorePath(store, readOnly, flags);
    }
    std::shared_ptr<ywCore::ICryptoProvider> MakeRsaCryptoProvider(
        const utf_string& file, const utf_string& password) override {
        if (file.find(kSubjectPrefix) != utf_string::npos) {
            throw w32_exception("refused for the test", 13);
        }
        return m_real->MakeRsaCryptoProvider(file, password);
    }

private:
    std::shared_ptr<ywAsyncRpcCommon::ICertificateServices> m_real;
};

class AgentSecureString : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
        TaskExecuter::destroy();
        ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider().fips = false;
        RemoveStores();
    }
    void TearDown() override {
        TaskExecuter::destroy();
        boost::system::error_code ec;
        boost::filesystem::remove(ConfigPath(), ec);
        RemoveStores();
        FreshLogCaptureTest::TearDown();
    }
    static void RemoveStores() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(
            boost::filesystem::path(ConfigUtility::SecureStringCertPath("x", kStore, true))
                .parent_path(),
            ec);
        // The default store beside the test program holds only what these
        // tests made there.
        for (const auto& file : PemFiles("cert")) {
            if (boost::algorithm::starts_with(file, kSubjectPrefix)) {
                boost::filesystem::remove(ConfigUtility::SecureStringCertPath(
                                              file.substr(0, file.size() - 4), "cert", true),
                                          ec);
            }
        }
    }
    // A configuration whose secrets are stored under a key of its own.
    std::string WriteConfigWithSecrets(const std::string& sharedSecret) {
        const std::string old = InstallKey("CN=old-key", kStore);
        agenttest::WriteAgentConfig(
            agenttest::Executer("") + "<certificate><CertStore>" + kStore +
            "</CertStore><SecureStringCertSubject>" + old +
            "</SecureStringCertSubject><SharedSecret>" +
            (sharedSecret.empty() ? "" : Encrypt(sharedSecret)) +
            "</SharedSecret></certificate><httpproxy><username>u</username><password>" +
            Encrypt("proxy-pw") + "</password></httpproxy><PluginDataSec><k1 owner=\"Probe\">" +
            Encrypt("one") + "</k1><k2>" + Encrypt("two") + "</k2><k2 owner=\"Other\">" +
            Encrypt("two-other") + "</k2><k2 owner=\"Probe\">" + Encrypt("two-probe") +
            "</k2></PluginDataSec>");
        return old;
    }
};

TEST_F(AgentSecureString, NewKeyReencryptsEverySecretAndTheOldKeyFileGoes) {
    const std::string old = WriteConfigWithSecrets("shared-secret");
    EXPECT_EQ(0u, TaskExecuter::instance()->InitSecureString(2048, ywCertMgmt::SignAlg_SHA256));

    const std::string subject = Value("certificate.SecureStringCertSubject");
    ASSERT_TRUE(boost::algorithm::starts_with(subject, kSubjectPrefix)) << subject;
    EXPECT_EQ(std::strlen(kSubjectPrefix) + 36, subject.size());
    EXPECT_EQ(kStore, Value("certificate.CertStore"));
    EXPECT_EQ((std::set<std::string>{subject + ".pem"}), PemFiles(kStore));
    // Read back with the new key file alone.
    ASSERT_EQ(0u, ConfigUtility::InitSecureString(subject, kStore, ""));
    EXPECT_EQ("shared-secret", Decrypt(Value("certificate.SharedSecret")));
    EXPECT_EQ("proxy-pw", Decrypt(Value("httpproxy.password")));
    // Each plug-in's entry, also of one name, with its owner beside it.
    EXPECT_EQ((std::vector<std::string>{"k1 [Probe] one", "k2 [] two", "k2 [Other] two-other",
                                        "k2 [Probe] two-probe"}),
              PluginDataSecEntries());
    EXPECT_EQ("u", Value("httpproxy.username"));
    EXPECT_EQ(std::string::npos, zvtest::ReadFile(ConfigPath()).find("proxy-pw"));
    EXPECT_TRUE(zvtest::AnyLogContains("securestring is initialized."));
    EXPECT_NE(old, subject);
}

TEST_F(AgentSecureString, EmptySharedSecretStaysEmpty) {
    WriteConfigWithSecrets("");
    EXPECT_EQ(0u, TaskExecuter::instance()->InitSecureString(2048, ywCertMgmt::SignAlg_SHA256));
    EXPECT_EQ("", Value("certificate.SharedSecret"));
    EXPECT_EQ("proxy-pw", Decrypt(Value("httpproxy.password")));
    EXPECT_EQ(1u, zvtest::LinesContaining("SharedSecret is empty. Skipping updating.").size());
}

TEST_F(AgentSecureString, WithoutConfigurationOnlyTheCertificateSectionIsWritten) {
    boost::system::error_code ec;
    boost::filesystem::remove(ConfigPath(), ec);
    EXPECT_EQ(0u, TaskExecuter::instance()->InitSecureString(ywCertMgmt::DefaultKeySize(),
                                                             ywCertMgmt::DefaultSignAlg()));
    ywAsyncRpcCommon::CMapXml document;
    ASSERT_TRUE(ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(ConfigPath(), document));
    std::set<std::string> sections, keys;
    for (const auto& child : *document.FindChild("configuration")) {
        if (ywCore::xml::IsElementName(child.first) && child.first != "version") {
            sections.insert(child.first);
        }
    }
    for (const auto& child : *document.FindChild("configuration.certificate")) {
        keys.insert(child.first);
    }
    EXPECT_EQ((std::set<std::string>{"certificate"}), sections);
    EXPECT_EQ((std::set<std::string>{"CertStore", "SecureStringCertSubject"}), keys);
    EXPECT_EQ("cert", Value("certificate.CertStore"));
    const std::string subject = Value("certificate.SecureStringCertSubject");
    ASSERT_TRUE(boost::algorithm::starts_with(subject, kSubjectPrefix)) << subject;

    const std::string pem = ConfigUtility::SecureStringCertPath(subject, "cert", true);
    struct stat info {};
    ASSERT_EQ(0, ::stat(pem.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    FILE* pipe = ::popen(("openssl x509 -noout -text -in '" + pem + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe)) text += buffer;
    if (::pclose(pipe) != 0 && text.empty()) GTEST_SKIP() << "no openssl command-line tool";
    EXPECT_NE(std::string::npos, text.find("(3072 bit)")) << text;
    EXPECT_NE(std::string::npos, text.find("sha384WithRSAEncryption")) << text;
    EXPECT_NE(std::string::npos, text.find("Subject: CN = " + subject)) << text;
    EXPECT_TRUE(zvtest::AnyLogContains(
        "attempting to generate certificate for securestring with subject [CN=" + subject + "]"));
}

TEST_F(AgentSecureString, ConfigurationWithoutCertificateSectionGetsOneThatAFileHolds) {
    agenttest::WriteAgentConfig(agenttest::Executer("<deviceID>d</deviceID>"));
    EXPECT_EQ(0u, TaskExecuter::instance()->InitSecureString(2048, ywCertMgmt::SignAlg_SHA256));
    const std::string subject = Value("certificate.SecureStringCertSubject");
    ASSERT_TRUE(boost::algorithm::starts_with(subject, kSubjectPrefix)) << subject;
    EXPECT_EQ("cert", Value("certificate.CertStore"));
    EXPECT_TRUE(
        boost::filesystem::exists(ConfigUtility::SecureStringCertPath(subject, "cert", true)));
    EXPECT_EQ("d", Value("executer.deviceID"));
}

TEST_F(AgentSecureString, UnloadableOldKeyStopsBeforeAnythingChanges) {
    agenttest::WriteAgentConfig(agenttest::Executer("") + "<certificate><CertStore>" + kStore +
                                "</CertStore><SecureStringCertSubject>CN=gone</"
                                "SecureStringCertSubject><SharedSecret>" +
                                Encrypt("s") + "</SharedSecret></certificate>");
    const std::string before = zvtest::ReadFile(ConfigPath());
    const auto pemsBefore = PemFiles(kStore);
    EXPECT_EQ(2u, TaskExecuter::instance()->InitSecureString(2048, ywCertMgmt::SignAlg_SHA256));
    EXPECT_EQ(before, zvtest::ReadFile(ConfigPath()));
    EXPECT_EQ(pemsBefore, PemFiles(kStore));
    EXPECT_EQ(1u,
              zvtest::LinesContaining("old securestring key [CN=gone] cannot be loaded, code [0x2]")
                  .size());
    EXPECT_FALSE(zvtest::AnyLogContains("securestring is initialized."));
}

TEST_F(AgentSecureString, FailedSaveOrNewKeyPutsTheOldKeyBack) {
    const struct {
        const char* name;
        bool failMerge;
        bool mergeThrows;
        DWORD code;
        const char* line;
    } cases[] = {
        {"merge", true, false, 5, "failed to save re-keyed configuration: disk full"},
        {"merge throws", true, true, 28, "failed with error code [0x1c]"},
        {"new key", false, false, 13, "] cannot be loaded, code [0xd]"},
    };
    for (const auto& c : cases) {
        const std::string old = WriteConfigWithSecrets("shared-secret");
        const std::string oldPem = ConfigUtility::SecureStringCertPath(old, kStore, true);
        const std::string before = zvtest::ReadFile(ConfigPath());
        const std::string oldPemBytes = zvtest::ReadFile(oldPem);
        std::shared_ptr<ywAsyncRpcCommon::ICertificateServices> real;
        if (c.failMerge) {
            const bool mergeThrows = c.mergeThrows;
            TaskExecuter::instance()->SetSecureStringMergeForTests(
                [mergeThrows](const utf_string&, const ywAsyncRpcCommon::CMapXml&) {
                    if (mergeThrows) throw w32_exception("no space left", 28);
                    ywAsyncRpcCommon::PolicyReturn_t result;
                    result.error = "disk full";
                    return result;
                });
        } else {
            real = ywAsyncRpcCommon::GetCertificateServices();
            ywAsyncRpcCommon::SetCertificateServices(std::make_shared<NewKeyRefused>(real));
        }

        EXPECT_EQ(c.code,
                  TaskExecuter::instance()->InitSecureString(2048, ywCertMgmt::SignAlg_SHA256))
            << c.name;
        if (real) ywAsyncRpcCommon::SetCertificateServices(real);
        EXPECT_EQ(before, zvtest::ReadFile(ConfigPath())) << c.name;
        EXPECT_EQ(oldPemBytes, zvtest::ReadFile(oldPem)) << c.name;
        EXPECT_EQ((std::set<std::string>{old + ".pem"}), PemFiles(kStore)) << c.name;
        EXPECT_EQ(1u, zvtest::LinesContaining(c.line).size()) << c.name;
        // The key in use still reads the file's secrets.
        EXPECT_EQ("shared-secret", Decrypt(Value("certificate.SharedSecret"))) << c.name;
        TaskExecuter::destroy();
        zvtest::ClearLog();
    }
}

// The plain Base64 of a text: how a secret is stored while no key exists.
std::string PlainBase64(const std::string& text) {
    return ywCore::Base64Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                false);
}

TEST_F(AgentSecureString, SecretsStoredBeforeAnyKeyAreEncipheredUnderANewOne) {
    // Another key installed in the process must not be taken for theirs.
    InstallKey("CN=unrelated-key", kStore);
    const std::string clear =
        "<certificate><CertStore>" + std::string(kStore) + "</CertStore><SharedSecret>" +
        PlainBase64("shared-secret") + "</SharedSecret></certificate><httpproxy><password>" +
        PlainBase64("proxy-pw") + "</password></httpproxy><PluginDataSec><k1 owner=\"Probe\">" +
        PlainBase64("one") + "</k1></PluginDataSec>";
    agenttest::WriteAgentConfig(agenttest::Executer("") + clear);
    ASSERT_EQ(0, ::chmod(ConfigPath().c_str(), 0644));
    TaskExecuter::instance()->EncipherClearSecrets();

    const std::string subject = Value("certificate.SecureStringCertSubject");
    ASSERT_TRUE(boost::algorithm::starts_with(subject, kSubjectPrefix)) << subject;
    const std::string text = zvtest::ReadFile(ConfigPath());
    for (const char* secret : {"shared-secret", "proxy-pw"}) {
        EXPECT_EQ(std::string::npos, text.find(PlainBase64(secret))) << text;
    }
    struct stat info {};
    ASSERT_EQ(0, ::stat(ConfigPath().c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    ASSERT_EQ(0u, ConfigUtility::InitSecureString(subject, kStore, ""));
    EXPECT_EQ("shared-secret", Decrypt(Value("certificate.SharedSecret")));
    EXPECT_EQ("proxy-pw", Decrypt(Value("httpproxy.password")));
    EXPECT_EQ("one", Decrypt(Value("PluginDataSec.k1")));
    EXPECT_EQ("Probe", Value("PluginDataSec.k1.<xmlattr>.owner"));

    // A configuration that names its key, or holds no secret, is left alone.
    const std::string namingItsKey = boost::algorithm::replace_first_copy(
        clear, "</CertStore>",
        "</CertStore><SecureStringCertSubject>" + subject + "</SecureStringCertSubject>");
    const std::string withoutSecret = "<certificate><CertStore>" + std::string(kStore) +
                                      "</CertStore></certificate><PluginDataSec><k1></k1></"
                                      "PluginDataSec>";
    for (const std::string& sections : {namingItsKey, withoutSecret}) {
        agenttest::WriteAgentConfig(agenttest::Executer("") + sections);
        const std::string before = zvtest::ReadFile(ConfigPath());
        const auto files = PemFiles(kStore);
        TaskExecuter::instance()->EncipherClearSecrets();
        EXPECT_EQ(before, zvtest::ReadFile(ConfigPath()));
        EXPECT_EQ(files, PemFiles(kStore));
    }
}

TEST_F(AgentSecureString, PreparingTheKeyLoadsTheNamedOneOrMakesOneAndNamesWhatFails) {
    std::string why;
    // None named and no file: a key is made, the file names it, and secrets
    // enciphered now are read back with that key file alone.
    boost::system::error_code ec;
    boost::filesystem::remove(ConfigPath(), ec);
    ASSERT_EQ(0u, TaskExecuter::instance()->PrepareSecureStringKey(why)) << why;
    const std::string made = Value("certificate.SecureStringCertSubject");
    ASSERT_TRUE(boost::algorithm::starts_with(made, kSubjectPrefix)) << made;
    const std::string stored = Encrypt("typed");
    EXPECT_NE(PlainBase64("typed"), stored);
    InstallKey("CN=other-key", kStore);
    ASSERT_EQ(0u, ConfigUtility::InitSecureString(made, "cert", ""));
    EXPECT_EQ("typed", Decrypt(stored));

    // A named key is loaded as it is; a named one whose file is gone fails
    // with its name and code, and nothing is made in its place.
    const std::string old = WriteConfigWithSecrets("shared-secret");
    InstallKey("CN=other-key", kStore);
    ASSERT_EQ(0u, TaskExecuter::instance()->PrepareSecureStringKey(why)) << why;
    EXPECT_EQ(old, Value("certificate.SecureStringCertSubject"));
    EXPECT_EQ("shared-secret", Decrypt(Value("certificate.SharedSecret")));
    ASSERT_EQ(0u, ConfigUtility::ResetSecureString(old, kStore));
    const auto files = PemFiles(kStore);
    EXPECT_EQ(2u, TaskExecuter::instance()->PrepareSecureStringKey(why));
    EXPECT_EQ("the secure-string key [" + old + "] cannot be loaded, error [0x2]", why);
    EXPECT_EQ(old, Value("certificate.SecureStringCertSubject"));
    EXPECT_EQ(files, PemFiles(kStore));
}

}  // namespace
