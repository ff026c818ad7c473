// Installing the certificates of a provisioning: what lands in the stores,
// what the new identity supersedes and when that goes, the failures that
// leave the old identity and configuration whole, provisioning from an
// installed certificate, and the certificate helpers. Certificates are made
// at test time; the stores are folders of this test process's own name
// under the program directory, removed after each test.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "CertMgtX509/tests/cert_fixtures.h"
#include "Provision.Client.Lib/provisioning/ProvisionAgent.h"
#include "app_data.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/CertificateContext.h"
#include "certmgmt/CertificateInfo.h"
#include "certmgmt/DefaultCertSettings.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "provision_cert_fixtures.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using Messages = ywAsyncRpcCommon::param_map_t;
using certtest::PemOf;
using certtest::PkeyPtr;
using certtest::X509Ptr;
using ProvisionClientLib::CProvisionAgent;
using ProvisionClientLib::ProvisionFiles_t;

constexpr const char* kDevice = "3f2c1a9e-8b7d-4c6e-9a5f-1e2d3c4b5a69";
const std::string kCaSubject = "Test CA";
const std::string kAgentSubject = std::string("Test Agent (") + kDevice + ")";
const std::string kPassword = "p w";

struct Keys {
    PkeyPtr ca = certtest::NewRsaKey();
    PkeyPtr agent = certtest::NewRsaKey();
    PkeyPtr old = certtest::NewRsaKey();
};
const Keys& K() {
    static const Keys keys;
    return keys;
}

using provtest::DerText;
using provtest::MakeCa;
using provtest::MakeLeaf;
using provtest::Pkcs12Of;

std::shared_ptr<ywAsyncRpcCommon::IDataExchange> File(const std::string& name,
                                                      const std::string& bytes) {
    auto file = std::make_shared<ywAsyncRpcCommon::CMemoryData>(name);
    file->Write(0, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
    return file;
}

std::string StoreDir(const std::string& store) {
    return (fs::path(zv::directories::GetProgramDirectory()) / store).string();
}

struct Entry {
    std::string content;
    mode_t mode;
    bool operator==(const Entry& other) const {
        return content == other.content && mode == other.mode;
    }
};
using Snapshot = std::map<std::string, Entry>;

// The regular files of a folder with their bytes and modes.
Snapshot Take(const std::string& folder) {
    Snapshot files;
    boost::system::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; ++it) {
        if (!fs::is_regular_file(it->path())) continue;
        files[it->path().filename().string()] = {zvtest::ReadFile(it->path().string()),
                                                 certtest::ModeOf(it->path().string())};
    }
    return files;
}

std::vector<std::string> Names(const Snapshot& files) {
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.first);
    return names;
}

std::string ConfigValue(const std::string& file, const std::string& path) {
    ywAsyncRpcCommon::CMapXml document;
    utf_string error;
    if (!document.LoadXml(file, error)) return "<no document>";
    const auto* node = document.FindChild("configuration." + path);
    return node == nullptr ? "<absent>" : node->data();
}

ino_t InodeOf(const std::string& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_ino;
}

class ProvisionAgentCertsTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        zvtest::ProcessAppData();
        auto* settings = ywCertMgmt::CertificateAgentConfig::instance();
        settings->SetCertStore(agentStore_);
        settings->SetCertSubject("Configured Agent");
        fs::create_directories(StoreDir(caStore_));
        fs::create_directories(StoreDir(agentStore_));
    }
    void TearDown() override {
        boost::system::error_code ec;
        for (const auto& store : {caStore_, agentStore_, plainStore_}) {
            fs::remove_all(StoreDir(store), ec);
        }
        zvtest::FreshLogCaptureTest::TearDown();
    }

    void Put(const std::string& store, const std::string& name, const std::string& content,
             mode_t mode) {
        const std::string path = StoreDir(store) + "/" + name;
        zvtest::WriteFile(path, content);
        ::chmod(path.c_str(), mode);
    }

    Messages BaseMessages() const {
        return {{"deviceID", kDevice},       {"ca_cert_subject", kCaSubject},
                {"ca_store", caStore_},      {"cert_subject", kAgentSubject},
                {"cert_store", agentStore_}, {"password", kPassword},
                {"is_active", "1"}};
    }
    ProvisionFiles_t Files(const std::string& caDer, const std::string& pkcs12) const {
        return {File("Ca_Certificate", caDer), File("CERTIFICATE", pkcs12)};
    }
    std::string AgentPem() const { return StoreDir(agentStore_) + "/" + kAgentSubject + ".pem"; }
    std::string CaPem() const { return StoreDir(caStore_) + "/" + kCaSubject + ".pem"; }
    static Snapshot TempFiles() { return Take(zvtest::ProcessAppData().str("tmp")); }

    const std::string pid_ = std::to_string(::getpid());
    const std::string caStore_ = "zvtest-prov-ca-" + pid_;
    const std::string agentStore_ = "zvtest-prov-agent-" + pid_;
    // A plain file where a store folder should be.
    const std::string plainStore_ = "zvtest-prov-plain-" + pid_;
    zvtest::TempFolder folder_{"zv-provcerts"};
    const std::string cfg_ = folder_.str("zviagent.cfg");

    X509Ptr newCa_ = MakeCa(kCaSubject, 0x02, K().ca.get());
    X509Ptr newAgent_ = MakeLeaf(kAgentSubject, 0x04, K().agent.get(), newCa_.get(), K().ca.get());
    X509Ptr oldCa_ = MakeCa(kCaSubject, 0x01, K().old.get());
    X509Ptr oldAgent_ = MakeLeaf(kAgentSubject, 0x03, K().old.get(), oldCa_.get(), K().old.get());
};

TEST_F(ProvisionAgentCertsTest, InstallsBothAndDeletesTheSupersededOnlyOnceTheConfigIsSaved) {
    // The old identity: the one CA of the subject (under another file
    // name), the agent's own subject, the configured certificate, and an
    // unrelated one.
    X509Ptr configured =
        MakeLeaf("Configured Agent", 0x05, K().old.get(), oldCa_.get(), K().old.get());
    X509Ptr unrelated = MakeLeaf("Unrelated", 0x06, K().old.get(), oldCa_.get(), K().old.get());
    Put(caStore_, "old-ca.pem", PemOf(oldCa_.get()), 0644);
    Put(agentStore_, "old-agent.pem", PemOf(oldAgent_.get()) + PemOf(K().old.get()), 0600);
    Put(agentStore_, "configured.pem", PemOf(configured.get()) + PemOf(K().old.get()), 0600);
    Put(agentStore_, "unrelated.pem", PemOf(unrelated.get()), 0644);
    const Snapshot tempBefore = TempFiles();

    // Names in any letter case; of two files of one name the first counts.
    ProvisionFiles_t files =
        Files(DerText(newCa_.get()), Pkcs12Of(newAgent_.get(), K().agent.get(), kPassword));
    files.push_back(File("certificate", "not a PKCS#12 file"));
    CProvisionAgent agent(0, BaseMessages(), files, false, 17790);
    ASSERT_EQ(agent.Provision(), 0u);

    // Written: the CA alone, the agent certificate with its key at 0600.
    const std::string caPem = zvtest::ReadFile(CaPem());
    EXPECT_EQ(certtest::PemLabels(caPem), std::vector<std::string>{"CERTIFICATE"});
    EXPECT_EQ(caPem, PemOf(newCa_.get()));
    const std::string agentPem = zvtest::ReadFile(AgentPem());
    EXPECT_EQ(certtest::PemLabels(agentPem),
              (std::vector<std::string>{"CERTIFICATE", "PRIVATE KEY"}));
    EXPECT_EQ(agentPem.substr(0, PemOf(newAgent_.get()).size()), PemOf(newAgent_.get()));
    EXPECT_EQ(certtest::ModeOf(AgentPem()), 0600u);
    const auto* installed = agent.GetInstalledAgentCertificate();
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(installed->publicKey, certtest::DerOf(newAgent_.get()));
    EXPECT_EQ(agent.GetCertSubject(), kAgentSubject);
    EXPECT_TRUE(zvtest::AnyLogContains("delete existing flag [1]"));
    EXPECT_TRUE(zvtest::AnyLogContains("Password length [3]"));

    // Until the configuration names the new identity, the old one stays.
    EXPECT_EQ(Names(Take(StoreDir(caStore_))),
              (std::vector<std::string>{kCaSubject + ".pem", "old-ca.pem"}));
    EXPECT_EQ(Names(Take(StoreDir(agentStore_))),
              (std::vector<std::string>{kAgentSubject + ".pem", "configured.pem", "old-agent.pem",
                                        "unrelated.pem"}));
    EXPECT_EQ(TempFiles(), tempBefore);

    ASSERT_EQ(agent.WriteAgentConfig(cfg_), 0u);
    EXPECT_EQ(Names(Take(StoreDir(caStore_))), std::vector<std::string>{kCaSubject + ".pem"});
    EXPECT_EQ(Names(Take(StoreDir(agentStore_))),
              (std::vector<std::string>{kAgentSubject + ".pem", "unrelated.pem"}));
    EXPECT_EQ(zvtest::ReadFile(AgentPem()), agentPem);
    EXPECT_EQ(ConfigValue(cfg_, "certificate.CertThumbprint"), installed->thumbprint);
    EXPECT_EQ(ConfigValue(cfg_, "certificate.CertSerial"), installed->serialNumber);
    EXPECT_EQ(ConfigValue(cfg_, "certificate.CertSubject"), kAgentSubject);
    EXPECT_EQ(ConfigValue(cfg_, "executer.deviceID"), kDevice);
    EXPECT_TRUE(zvtest::AnyLogContains("Deleted [1] certificates, store [" + caStore_ +
                                       "], subject [" + kCaSubject + "]"));
    EXPECT_TRUE(zvtest::AnyLogContains("Deleted [1] certificates, store [" + agentStore_ +
                                       "], subject [Configured Agent]"));
    EXPECT_TRUE(zvtest::AnyLogContains("Deleted [1] certificates, store [" + agentStore_ +
                                       "], subject [" + kAgentSubject + "]"));
}

TEST_F(ProvisionAgentCertsTest, FailuresLeaveTheOldCertificatesAndConfigurationByteForByte) {
    const std::string goodCa = DerText(newCa_.get());
    const std::string goodP12 = Pkcs12Of(newAgent_.get(), K().agent.get(), kPassword);
    X509Ptr dotsCa = MakeCa("../../x", 0x07, K().ca.get());
    X509Ptr otherSubject =
        MakeLeaf("Someone Else", 0x08, K().agent.get(), newCa_.get(), K().ca.get());
    const std::string loadableCfg =
        "<configuration><executer><deviceID>old</deviceID>"
        "</executer></configuration>";
    const std::string brokenCfg = "<configuration><x";
    const struct {
        const char* name;
        std::function<void(Messages&, ProvisionFiles_t&)> change;
        const std::string* cfg;
        DWORD code;  // 0: only the configuration write fails
        std::string logged;
    } cases[] = {
        {"wrong password", [](Messages& m, ProvisionFiles_t&) { m["password"] = "wrong"; },
         &loadableCfg, 6, ""},
        {"corrupt PKCS#12",
         [](Messages&, ProvisionFiles_t& f) { f[1] = File("certificate", "garbage"); },
         &loadableCfg, 6, ""},
        {"CA file not DER",
         [](Messages&, ProvisionFiles_t& f) { f[0] = File("ca_certificate", "garbage"); },
         &loadableCfg, 13,
         "DWORD ProvisionClientLib::CProvisionAgent::Provision()- failed to load DER "
         "certificate from file ["},
        {"no CA file", [](Messages&, ProvisionFiles_t& f) { f.erase(f.begin()); }, &loadableCfg, 2,
         "CA Certificate not found"},
        {"no agent file", [](Messages&, ProvisionFiles_t& f) { f.pop_back(); }, &loadableCfg, 2,
         "Certificate not found"},
        {"agent subject not the expected one",
         [&](Messages&, ProvisionFiles_t& f) {
             f[1] = File("certificate", Pkcs12Of(otherSubject.get(), K().agent.get(), kPassword));
         },
         &loadableCfg, 22,
         "Installed certificate subject [Someone Else] does not match expected agent "
         "certificate subject [" +
             kAgentSubject + "]"},
        {"CA subject leaving the store",
         [&](Messages& m, ProvisionFiles_t& f) {
             m["ca_cert_subject"] = "../../x";
             f[0] = File("ca_certificate", DerText(dotsCa.get()));
         },
         // The subject text escapes the name's slashes; it still holds them.
         &loadableCfg, 22, "invalid certificate subject [..\\/..\\/x]"},
        {"agent export fails after the CA was written",
         [&](Messages& m, ProvisionFiles_t&) { m["cert_store"] = plainStore_; }, &loadableCfg, 20,
         "Failed to install certificate"},
        {"configuration does not load", [](Messages&, ProvisionFiles_t&) {}, &brokenCfg, 0,
         "cannot be loaded, not overwritten"},
        {"configuration writer throws",
         [](Messages& m, ProvisionFiles_t&) { m["proxy_access_type"] = "x"; }, &loadableCfg, 0, ""},
    };
    const std::string outside = (fs::path(StoreDir(caStore_)) / "../../x.pem").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        for (const auto& store : {caStore_, agentStore_}) {
            fs::remove_all(StoreDir(store));
            fs::create_directories(StoreDir(store));
        }
        // The new files would replace these two.
        Put(caStore_, kCaSubject + ".pem", PemOf(oldCa_.get()), 0644);
        Put(agentStore_, kAgentSubject + ".pem", PemOf(oldAgent_.get()) + PemOf(K().old.get()),
            0600);
        Put(agentStore_, "old-agent.pem", PemOf(oldAgent_.get()), 0644);
        zvtest::WriteFile(StoreDir(plainStore_), "plain");
        zvtest::WriteFile(cfg_, *c.cfg);
        const Snapshot caBefore = Take(StoreDir(caStore_));
        const Snapshot agentBefore = Take(StoreDir(agentStore_));
        const Snapshot tempBefore = TempFiles();

        Messages messages = BaseMessages();
        ProvisionFiles_t files = Files(goodCa, goodP12);
        c.change(messages, files);
        CProvisionAgent agent(0, messages, files, false, 17790);
        // As the provisioning task does: the configuration only after a
        // successful installation.
        const DWORD code = agent.Provision();
        EXPECT_EQ(code, c.code);
        if (code == 0) {
            DWORD written = 0;
            try {
                written = agent.WriteConfig(cfg_);
            } catch (const std::exception&) {
                written = 1;
            }
            EXPECT_NE(written, 0u);
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(zvtest::AnyLogContains(c.logged)) << c.logged;
        }
        EXPECT_EQ(Take(StoreDir(caStore_)), caBefore);
        EXPECT_EQ(Take(StoreDir(agentStore_)), agentBefore);
        EXPECT_EQ(zvtest::ReadFile(cfg_), *c.cfg);
        EXPECT_EQ(agent.GetInstalledAgentCertificate(), nullptr);
        EXPECT_EQ(TempFiles(), tempBefore);
        EXPECT_FALSE(fs::exists(outside));
    }
}

TEST_F(ProvisionAgentCertsTest, AnInstalledCaIsNeitherRewrittenNorDeleted) {
    Put(caStore_, kCaSubject + ".pem", PemOf(newCa_.get()), 0644);
    const Snapshot caBefore = Take(StoreDir(caStore_));
    const ino_t inode = InodeOf(CaPem());
    const std::string p12 = Pkcs12Of(newAgent_.get(), K().agent.get(), kPassword);

    for (const bool fail : {true, false}) {
        SCOPED_TRACE(fail ? "a later failure" : "a success");
        zvtest::ClearLog();
        Messages messages = BaseMessages();
        if (fail) {
            zvtest::WriteFile(StoreDir(plainStore_), "plain");
            messages["cert_store"] = plainStore_;
        }
        CProvisionAgent agent(0, messages, Files(DerText(newCa_.get()), p12), false, 17790);
        const DWORD code = agent.Provision();
        EXPECT_EQ(code, fail ? 20u : 0u);
        if (code == 0) {
            EXPECT_EQ(agent.WriteAgentConfig(cfg_), 0u);
        }
        EXPECT_TRUE(zvtest::AnyLogContains("CA Certificate is already installed, store [" +
                                           caStore_ + "], subject [" + kCaSubject +
                                           "], number of certificates [1]"));
        EXPECT_EQ(Take(StoreDir(caStore_)), caBefore);
        EXPECT_EQ(InodeOf(CaPem()), inode);
    }
}

TEST_F(ProvisionAgentCertsTest, OnlyASingleNonMatchingCaIsSuperseded) {
    X509Ptr otherCa = MakeCa(kCaSubject, 0x09, K().old.get());
    const std::string p12 = Pkcs12Of(newAgent_.get(), K().agent.get(), kPassword);
    const struct {
        const char* name;
        std::vector<X509*> present;
        const char* flag;
        std::vector<std::string> after;
    } cases[] = {
        {"one", {oldCa_.get()}, "delete existing flag [1]", {kCaSubject + ".pem"}},
        {"two",
         {oldCa_.get(), otherCa.get()},
         "delete existing flag [0]",
         {kCaSubject + ".pem", "present0.pem", "present1.pem"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(StoreDir(caStore_));
        fs::create_directories(StoreDir(caStore_));
        for (std::size_t i = 0; i < c.present.size(); ++i) {
            Put(caStore_, "present" + std::to_string(i) + ".pem", PemOf(c.present[i]), 0644);
        }
        CProvisionAgent agent(0, BaseMessages(), Files(DerText(newCa_.get()), p12), false, 17790);
        ASSERT_EQ(agent.Provision(), 0u);
        ASSERT_EQ(agent.WriteAgentConfig(cfg_), 0u);
        EXPECT_TRUE(zvtest::AnyLogContains(c.flag));
        EXPECT_EQ(Names(Take(StoreDir(caStore_))), c.after);
        EXPECT_EQ(zvtest::ReadFile(CaPem()), PemOf(newCa_.get()));
    }
}

TEST_F(ProvisionAgentCertsTest, AConfiguredCertificateNamedLikeTheServerOrTheCaIsKept) {
    const std::string p12 = Pkcs12Of(newAgent_.get(), K().agent.get(), kPassword);
    const std::string serverSubject =
        ywCertMgmt::CertificateAgentConfig::MakeServerSubjectName(kDevice);
    const struct {
        std::string subject;
        const char* flags;
    } cases[] = {
        {serverSubject, "Server flag [1], CA flag [0], allow delete [0]"},
        {"test ca", "Server flag [0], CA flag [1], allow delete [0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        zvtest::ClearLog();
        ywCertMgmt::CertificateAgentConfig::instance()->SetCertSubject(c.subject);
        X509Ptr configured = MakeLeaf(c.subject, 0x0A, K().old.get(), oldCa_.get(), K().old.get());
        Put(agentStore_, "configured.pem", PemOf(configured.get()), 0644);
        CProvisionAgent agent(0, BaseMessages(), Files(DerText(newCa_.get()), p12), false, 17790);
        ASSERT_EQ(agent.Provision(), 0u);
        ASSERT_EQ(agent.WriteAgentConfig(cfg_), 0u);
        EXPECT_TRUE(zvtest::AnyLogContains(c.flags));
        EXPECT_TRUE(zvtest::AnyLogContains("Config certificate will not be deleted."));
        EXPECT_TRUE(fs::exists(StoreDir(agentStore_) + "/configured.pem"));
    }
}

TEST_F(ProvisionAgentCertsTest, PasswordHexAloneOpensTheFileWithTheEmptyPassword) {
    Messages messages = BaseMessages();
    messages.erase("password");
    messages["password_hex"] = "702077";
    CProvisionAgent agent(
        0, messages, Files(DerText(newCa_.get()), Pkcs12Of(newAgent_.get(), K().agent.get(), "")),
        false, 17790);
    EXPECT_EQ(agent.Provision(), 0u);
    EXPECT_TRUE(zvtest::AnyLogContains("Decoded Password length [3], passwords equality [0]"));
    EXPECT_TRUE(fs::exists(AgentPem()));
}

TEST_F(ProvisionAgentCertsTest, AGivenProvisionCodeIsReturnedWithoutTouchingAStore) {
    Messages messages = BaseMessages();
    messages["ca_store"] = caStore_ + "-new";
    messages["cert_store"] = agentStore_ + "-new";
    CProvisionAgent agent(
        0x5, messages,
        Files(DerText(newCa_.get()), Pkcs12Of(newAgent_.get(), K().agent.get(), kPassword)), false,
        17790);
    EXPECT_EQ(agent.Provision(), 5u);
    EXPECT_FALSE(fs::exists(StoreDir(caStore_ + "-new")));
    EXPECT_FALSE(fs::exists(StoreDir(agentStore_ + "-new")));
    EXPECT_EQ(agent.GetInstalledAgentCertificate(), nullptr);
}

TEST_F(ProvisionAgentCertsTest, ProvisionsFromAnInstalledCertificate) {
    Put(caStore_, "ca.pem", PemOf(newCa_.get()), 0644);
    Put(agentStore_, "agent.pem", PemOf(newAgent_.get()) + PemOf(K().agent.get()), 0600);
    X509Ptr noUuid = MakeLeaf("No Uuid (x)", 0x0B, K().agent.get(), newCa_.get(), K().ca.get());
    Put(agentStore_, "nouuid.pem", PemOf(noUuid.get()), 0644);
    X509Ptr goneCa = MakeCa("Gone CA", 0x0E, K().old.get());
    X509Ptr orphan = MakeLeaf("Orphan (" + std::string(kDevice) + ")", 0x0C, K().agent.get(),
                              goneCa.get(), K().old.get());
    Put(agentStore_, "orphan.pem", PemOf(orphan.get()), 0644);
    const Snapshot before = Take(StoreDir(agentStore_));

    const struct {
        const char* name;
        std::string subject;
        const char* overrideId;
        bool requestProvisioning;
        DWORD code;
        std::string deviceId;  // prefix; or the logged failure
    } cases[] = {
        {"device ID from the subject", kAgentSubject, "", false, 0, kDevice},
        {"override device ID", kAgentSubject, "given-id", false, 0, "given-id"},
        {"run provisioning ID", kAgentSubject, "", true, 0, "run_provision_deviceID_"},
        {"subject without a UUID", "No Uuid (x)", "", false, 22,
         "Failed to extract device ID [x] from certificate subject [No Uuid (x)]"},
        {"no such certificate", "Missing", "", false, 22, "Invalid number of certificates [0]"},
        {"CA not installed", "Orphan (" + std::string(kDevice) + ")", "", false, 22,
         "Failed to load CA certificate [Gone CA], loaded [0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        fs::remove(cfg_);
        // Writing the configuration makes the agent's store the default.
        ywCore::DefaultCertSettings::SetStore(caStore_);
        ywCertMgmt::CertificateData_t data;
        data.store = agentStore_;
        data.subject = c.subject;
        CProvisionAgent agent(0, {}, {}, c.requestProvisioning, 17790);
        const DWORD code = agent.Provision(data, c.overrideId);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(Take(StoreDir(agentStore_)), before);
        if (code != 0) {
            EXPECT_TRUE(zvtest::AnyLogContains(c.deviceId)) << c.deviceId;

            continue;
        }
        ASSERT_EQ(agent.WriteAgentConfig(cfg_), 0u);
        const std::string deviceId = ConfigValue(cfg_, "executer.deviceID");
        EXPECT_EQ(deviceId.rfind(c.deviceId, 0), 0u) << deviceId;
        if (c.requestProvisioning) {
            EXPECT_EQ(deviceId.size(), c.deviceId.size() + 36) << deviceId;
        }
        EXPECT_EQ(ConfigValue(cfg_, "certificate.CertSubject"), c.subject);
        EXPECT_EQ(ConfigValue(cfg_, "certificate.CACertSubject"), kCaSubject);
        // The CA is looked up in the default store.
        EXPECT_EQ(ConfigValue(cfg_, "certificate.CACertStore"), caStore_);
        EXPECT_EQ(ConfigValue(cfg_, "certificate.CertThumbprint"),
                  agent.GetInstalledAgentCertificate()->thumbprint);
    }
}

TEST_F(ProvisionAgentCertsTest, CountsAndDeletesCertificatesOfAStore) {
    X509Ptr second = MakeLeaf(kAgentSubject, 0x0D, K().old.get(), oldCa_.get(), K().old.get());
    Put(agentStore_, "a.pem", PemOf(oldAgent_.get()), 0644);
    Put(agentStore_, "b.pem", PemOf(second.get()), 0644);
    Put(agentStore_, "c.pem", PemOf(newCa_.get()), 0644);
    EXPECT_EQ(CProvisionAgent::GetCertificatesNumber(agentStore_,
                                                     "TEST AGENT (" + std::string(kDevice) + ")"),
              2u);
    EXPECT_EQ(CProvisionAgent::GetCertificatesNumber(agentStore_ + "-none", kAgentSubject), 0u);

    ywCertMgmt::certificateinfo first(
        ywCertMgmt::CertificateContext::LoadFromPEMFile(StoreDir(agentStore_) + "/a.pem", "")
            .GetCertContext(),
        false);
    ywCertMgmt::certificateinfo other;
    other.subject = "Nobody";
    EXPECT_EQ(CProvisionAgent::DeleteCerts(agentStore_, {first, other}, 0x20000), 1u);
    EXPECT_EQ(Names(Take(StoreDir(agentStore_))), (std::vector<std::string>{"b.pem", "c.pem"}));
    EXPECT_EQ(CProvisionAgent::DeleteCert(agentStore_ + "-none", first, 0x20000), 0u);
    EXPECT_FALSE(fs::exists(StoreDir(agentStore_ + "-none")));
}

TEST(ProvisionAgentDeviceId, ComesFromTheSubjectsParentheses) {
    const std::string uuid = kDevice;
    const struct {
        std::string subject;
        const char* id;
        bool isUuid;
    } cases[] = {
        {"Agent (" + uuid + ")", kDevice, true},
        {"Agent ({" + uuid + "}) (other)", "{3f2c1a9e-8b7d-4c6e-9a5f-1e2d3c4b5a69}", true},
        {"Agent (" + uuid, kDevice, true},
        {"Agent (abc", "abc", false},
        {"Agent ()", "", false},
        {"Agent (", "", false},
        {"Agent", "", false},
        {"Agent (not-a-uuid) (" + uuid + ")", "not-a-uuid", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(CProvisionAgent::ExtractDeviceIDFromCertsubject(c.subject, false), c.id);
        if (c.isUuid) {
            EXPECT_EQ(CProvisionAgent::ExtractDeviceIDFromCertsubject(c.subject, true), c.id);
            continue;
        }
        try {
            CProvisionAgent::ExtractDeviceIDFromCertsubject(c.subject, true);
            ADD_FAILURE() << "accepted";
        } catch (const w32_exception& e) {
            EXPECT_EQ(e.GetErrorCode(), 22u);
            EXPECT_EQ(std::string(e.what()), "Failed to extract device ID [" + std::string(c.id) +
                                                 "] from certificate subject [" + c.subject + "]");
        }
    }
}

// The private-keys directory is the "cert" store beside the program; this
// test is its only user among these tests.
class ProvisionAgentMachineKeys : public zvtest::FreshLogCaptureTest {};

TEST_F(ProvisionAgentMachineKeys, TheCheckFixesTheDirectoryAndChecksAgain) {
    const std::string directory = StoreDir("cert");
    if (fs::exists(directory)) GTEST_SKIP() << directory << " exists already";
    struct Remove {
        std::string path;
        ~Remove() {
            boost::system::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove{directory};

    // No directory: the fix cannot help, the second check's result counts.
    EXPECT_EQ(CProvisionAgent::CheckAndFixMachineKeysSecurity(), 255u);
    EXPECT_EQ(zvtest::LinesContaining("], error code [0xff]").size(), 2u);
    EXPECT_TRUE(zvtest::AnyLogContains("path [" + directory + "], permissions [00]"));
    EXPECT_TRUE(zvtest::AnyLogContains("return error code [0xff]"));

    // A directory that refuses new files (to anyone but root) gets
    // rwxr-x--- and passes; the test file is gone again.
    fs::create_directories(directory);
    ::chmod(directory.c_str(), ::geteuid() == 0 ? 0750 : 0500);
    zvtest::ClearLog();
    EXPECT_EQ(CProvisionAgent::CheckAndFixMachineKeysSecurity(), 0u);
    EXPECT_EQ(certtest::ModeOf(directory), 0750u);
    const auto checks = zvtest::LinesContaining("test path [");
    ASSERT_FALSE(checks.empty());
    const std::string& line = checks.back().text;
    const std::string testFile = line.substr(11, line.find("], error code") - 11);
    EXPECT_EQ(testFile.rfind(directory + "/", 0), 0u) << testFile;
    EXPECT_FALSE(fs::exists(testFile));
    EXPECT_TRUE(zvtest::AnyLogContains("return error code [0x0]"));
    if (::geteuid() != 0) {
        EXPECT_TRUE(zvtest::AnyLogContains("path [" + directory + "], permissions [0750]"));
    }
}

}  // namespace
