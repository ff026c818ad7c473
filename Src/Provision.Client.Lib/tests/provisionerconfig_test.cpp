// Where a certificate command finds the certificate it works on: the
// configuration file, the agent certificate settings or the arguments; and
// which file names count as configuration templates.
#include <gtest/gtest.h>

#include <string>

#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using ProvisionClientLib::CmdLineProvisioner;

std::string Config(const std::string& sections) {
    return "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>" + sections +
           "</configuration>\n";
}

ywCore::CommandLineArgs Args(const std::string& line) {
    ywCore::CommandLineArgs args;
    args.ParseCommandLine(line, false);
    return args;
}

class ProvisionerConfigTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider().fips = false;
        ywCertMgmt::CertificateAgentConfig::destroy();
    }
    void TearDown() override {
        ywCertMgmt::CertificateAgentConfig::destroy();
        FreshLogCaptureTest::TearDown();
    }
    zvtest::TempFolder m_folder{"zv-provcfg"};
};

TEST_F(ProvisionerConfigTest, CertificateReferenceComesFromConfigurationElseArguments) {
    const std::string full = m_folder.str("full.cfg");
    zvtest::WriteFile(full, Config("<executer><deviceID>dev-1</deviceID></executer><certificate>"
                                   "<CertStore>cfgstore</CertStore><CertStoreType>LocalMachine"
                                   "</CertStoreType><CertSubject>CN=cfg</CertSubject><CertSerial>"
                                   "0A1B</CertSerial><CertThumbprint>CFGTP</CertThumbprint>"
                                   "</certificate>"));
    const std::string empty = m_folder.str("empty.cfg");
    zvtest::WriteFile(empty, Config("<certificate/>"));
    const std::string partial = m_folder.str("partial.cfg");
    zvtest::WriteFile(partial, Config("<certificate><CertSubject>CN=cfg</CertSubject>"
                                      "</certificate>"));
    const std::string given = "store=argstore subject=CN=arg thumbprint=ARGTP";

    const struct {
        std::string file, line;
        bool valid;
        const char *store, *subject, *serial, *thumbprint;
    } cases[] = {
        {full, "-cfg " + given, true, "cfgstore", "CN=cfg", "0A1B", "CFGTP"},
        // An empty section leaves the data empty: the arguments are used.
        {empty, "-cfg " + given, true, "argstore", "CN=arg", "", "ARGTP"},
        // A section that names no store is no valid reference either.
        {partial, "-cfg " + given, true, "argstore", "CN=arg", "", "ARGTP"},
        {m_folder.str("missing.cfg"), "-cfg " + given, true, "argstore", "CN=arg", "", "ARGTP"},
        // Without "cfg" the configuration is not read.
        {full, given, true, "argstore", "CN=arg", "", "ARGTP"},
        // Without a store argument the default store is named, nothing else.
        {full, "cfg=no", false, "cert", "", "", ""},
        {full, "store=argstore", false, "argstore", "", "", ""},
    };
    for (const auto& c : cases) {
        CmdLineProvisioner provisioner(c.file, false);
        ywCore::CommandLineArgs args = Args(c.line);
        ywCertMgmt::CertificateData_t data;
        EXPECT_EQ(c.valid, provisioner.LoadConfigCertificate(args, data, "Verb")) << c.line;
        EXPECT_EQ(c.store, data.store) << c.file << " " << c.line;
        EXPECT_EQ(c.subject, data.subject) << c.file << " " << c.line;
        EXPECT_EQ(c.serial, data.serialNumber) << c.file << " " << c.line;
        EXPECT_EQ(c.thumbprint, data.thumbprint) << c.file << " " << c.line;
    }
    EXPECT_TRUE(zvtest::AnyLogContains("Verb - Loading certificate data from config file [" + full +
                                       "), device ID [dev-1]"));
    EXPECT_TRUE(zvtest::AnyLogContains(
        "Verb - Config Certificate: Store [cfgstore], StoreType [LocalMachine], Subject [CN=cfg], "
        "SerialNumber [0A1B], Thumbprint [CFGTP]"));
    EXPECT_TRUE(
        zvtest::AnyLogContains("Verb - Certificate: IsValid [0],Store [cert], StoreType ["));
}

TEST_F(ProvisionerConfigTest, WithoutAFileNameTheAgentCertificateSettingsAreUsed) {
    auto* settings = ywCertMgmt::CertificateAgentConfig::instance();
    settings->SetCertStore("cachestore");
    settings->SetCertSubject("CN=cached");
    settings->SetCertThumbprint("CA CH ED");
    CmdLineProvisioner provisioner(false);
    ywCore::CommandLineArgs args = Args("-cfg store=argstore subject=CN=arg");
    ywCertMgmt::CertificateData_t data;
    EXPECT_TRUE(provisioner.LoadConfigCertificate(args, data, "Verb"));
    EXPECT_EQ("cachestore", data.store);
    EXPECT_EQ("CN=cached", data.subject);
    EXPECT_EQ("CACHED", data.thumbprint);
    EXPECT_TRUE(zvtest::AnyLogContains("Verb - Loading certificate data from cache, device ID []"));
}

TEST_F(ProvisionerConfigTest, TemplateNamesContainTemplateInAnyCase) {
    const struct {
        const char* name;
        bool isTemplate;
    } cases[] = {
        {"/opt/a/zviagent.cfg.template", true},
        {"zviagent.cfg.TEMPLATE", true},
        {"x.Template.bak", true},
        {"zviagent.cfg", false},
        {"template", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.isTemplate, CmdLineProvisioner::IsConfigTemplateName(c.name)) << c.name;
    }
    const std::string file = m_folder.str("agent.cfg");
    EXPECT_TRUE(CmdLineProvisioner::IsConfigTemplateName(
        CmdLineProvisioner(file, false).GetConfigTemplateName()));
}

}  // namespace
