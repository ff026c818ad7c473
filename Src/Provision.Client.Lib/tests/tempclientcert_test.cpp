// The provisioner's temporary client certificate and the exit cleaner that
// deletes it: which file lands in the store and under which subject, how it
// becomes the agent's certificate, and which of provisioner, cleaner and
// manager deletes it when. The store is a folder of this test process's own
// name under the program directory, removed after each test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "CertMgtX509/tests/cert_fixtures.h"
#include "Provision.Client.Lib/base/ExitCleaner.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/CertificateContext.h"
#include "certmgmt/ClientCertificateCache.h"
#include "certmgmt/DefaultCertSettings.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "log_capture.h"

namespace {

namespace fs = boost::filesystem;
using ProvisionClientLib::CExitCleanerManager;
using ProvisionClientLib::CmdLineProvisioner;
using ProvisionClientLib::ExitCleaner_ptr_t;
using Files = std::set<std::string>;

class TempClientCertTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider().fips = false;
        RemoveStore();
    }
    void TearDown() override {
        RemoveStore();
        FreshLogCaptureTest::TearDown();
    }

    static std::string Store() { return "tempcert-" + std::to_string(::getpid()); }
    static fs::path StoreDir() {
        return fs::path(zv::directories::GetProgramDirectory()) / Store();
    }
    static void RemoveStore() {
        boost::system::error_code ec;
        fs::remove_all(StoreDir(), ec);
    }
    static void ClearStore() {
        boost::system::error_code ec;
        for (fs::directory_iterator it(StoreDir(), ec), end; !ec && it != end; ++it) {
            fs::remove(it->path());
        }
    }
    // The names of the files in the store.
    static Files Pems() {
        Files names;
        boost::system::error_code ec;
        for (fs::directory_iterator it(StoreDir(), ec), end; !ec && it != end; ++it) {
            names.insert(it->path().filename().string());
        }
        return names;
    }
    static ywCertMgmt::CertificateContext Load(const std::string& file) {
        return ywCertMgmt::CertificateContext::LoadFromPEMFile((StoreDir() / file).string(), "");
    }
};

TEST_F(TempClientCertTest, EdgeCases) {
    const struct {
        const char* row;
        std::function<void()> run;
    } rows[] = {
        {"nothing held: not present, and set-up refuses with 22",
         [] {
             CmdLineProvisioner provisioner(false);
             EXPECT_FALSE(provisioner.HasTempClientCertificate());
             EXPECT_TRUE(zvtest::AnyLogContains(
                 "CmdLineProvisioner::HasTempClientCertificate() - returns [0] for store [], "
                 "certificate [Subject []"));
             try {
                 provisioner.SetupTempClientCertificate();
                 ADD_FAILURE() << "no exception";
             } catch (const w32_exception& e) {
                 EXPECT_EQ(22u, e.GetErrorCode());
                 EXPECT_STREQ("Temporary Client Certificate was not created", e.what());
             }
         }},
        {"a subject starting with cn= in any case stays, any other gets CN= in front",
         [] {
             // The generator drops the first "CN=" of the name it is given,
             // so the file shows whether "CN=" was put in front.
             const struct {
                 const char* subject;
                 const char* file;
             } subjects[] = {
                 {"cn=A CN=B", "cn=A B.pem"}, {"Cn=Mixed", "Cn=Mixed.pem"},
                 {"CN=Upper", "Upper.pem"},   {"X CN=Y", "X CN=Y.pem"},
                 {"Plain", "Plain.pem"},
             };
             for (const auto& s : subjects) {
                 CmdLineProvisioner provisioner(false);
                 provisioner.CreateTempClientCertificate(s.subject, Store());
                 EXPECT_EQ(Files{s.file}, Pems()) << s.subject;
                 EXPECT_TRUE(provisioner.HasTempClientCertificate());
                 EXPECT_EQ(Store(), provisioner.GetTempCertStore());
                 ClearStore();
                 provisioner.ForgetTempClientCertificate();
             }
         }},
        {"an empty subject and store give the generated subject in the default store",
         [] {
             CmdLineProvisioner provisioner(false);
             ywCore::DefaultCertSettings::SetStore(Store());
             provisioner.CreateTempClientCertificate("", "");
             EXPECT_EQ(Store(), provisioner.GetTempCertStore());
             const Files files = Pems();
             ASSERT_EQ(1u, files.size());
             EXPECT_TRUE(std::regex_match(
                 *files.begin(),
                 std::regex("ZV-Agent-Provision-temp-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                            "[0-9a-f]{4}-[0-9a-f]{12}\\.pem")))
                 << *files.begin();
         }},
        {"an export that fails throws its code, names the certificate and registers nothing",
         [] {
             // A folder where the file should go cannot be replaced.
             fs::create_directories(StoreDir() / "Blocked.pem");
             CExitCleanerManager manager;
             CmdLineProvisioner provisioner(false);
             provisioner.SetExitCleanerManager(&manager);
             const std::string text =
                 "Failed to create self signed certificate with subject "
                 "[CN=Blocked], key size [2048], store [" +
                 Store() + "]";
             try {
                 provisioner.CreateTempClientCertificate("Blocked", Store());
                 ADD_FAILURE() << "no exception";
             } catch (const w32_exception& e) {
                 EXPECT_NE(0u, e.GetErrorCode());
                 EXPECT_EQ(text, e.what());
             }
             EXPECT_TRUE(zvtest::AnyLogContains(text));
             EXPECT_FALSE(manager.Remove("temp_cert_exit_cleaner"));
             EXPECT_EQ(Store(), provisioner.GetTempCertStore());
             EXPECT_TRUE(fs::is_directory(StoreDir() / "Blocked.pem"));
             fs::remove(StoreDir() / "Blocked.pem");
         }},
        {"a second certificate with the same manager deletes the first one's file",
         [] {
             CExitCleanerManager manager;
             CmdLineProvisioner provisioner(false);
             provisioner.SetExitCleanerManager(&manager);
             provisioner.CreateTempClientCertificate("First", Store());
             EXPECT_EQ(Files{"First.pem"}, Pems());
             provisioner.CreateTempClientCertificate("Second", Store());
             EXPECT_EQ(Files{"Second.pem"}, Pems());
         }},
        {"a second certificate of the same subject survives the first one's cleaner",
         [] {
             CExitCleanerManager manager;
             CmdLineProvisioner provisioner(false);
             provisioner.SetExitCleanerManager(&manager);
             provisioner.CreateTempClientCertificate("Same", Store());
             const std::string first = Load("Same.pem").GetThumbprint();
             provisioner.CreateTempClientCertificate("Same", Store());
             ASSERT_EQ(Files{"Same.pem"}, Pems());
             EXPECT_NE(first, Load("Same.pem").GetThumbprint());
             provisioner.ForgetTempClientCertificate();
         }},
        {"after forgetting, neither the manager nor the destructor deletes",
         [] {
             CExitCleanerManager manager;
             {
                 CmdLineProvisioner provisioner(false);
                 provisioner.SetExitCleanerManager(&manager);
                 provisioner.CreateTempClientCertificate("Kept", Store());
                 provisioner.ForgetTempClientCertificate();
                 EXPECT_FALSE(provisioner.HasTempClientCertificate());
                 EXPECT_EQ("", provisioner.GetTempCertStore());
                 manager.RemoveAll(false);
             }
             EXPECT_EQ(Files{"Kept.pem"}, Pems());
         }},
        {"RemoveAll(true) keeps every certificate, RemoveAll(false) deletes every one",
         [] {
             CExitCleanerManager keeping, deleting;
             CmdLineProvisioner one(false), two(false);
             one.CreateTempClientCertificate("One", Store());
             two.CreateTempClientCertificate("Two", Store());
             keeping.AddOrUpdate("one", one.MakeTempCertExitCleaner());
             keeping.AddOrUpdate("two", two.MakeTempCertExitCleaner());
             deleting.AddOrUpdate("one", one.MakeTempCertExitCleaner());
             deleting.AddOrUpdate("two", two.MakeTempCertExitCleaner());
             // The provisioners let go, so only the managers decide.
             one.ForgetTempClientCertificate();
             two.ForgetTempClientCertificate();
             keeping.RemoveAll(true);
             EXPECT_EQ((Files{"One.pem", "Two.pem"}), Pems());
             deleting.RemoveAll(false);
             EXPECT_EQ(Files{}, Pems());
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        zvtest::ClearLog();
        r.run();
        ClearStore();
    }
}

TEST_F(TempClientCertTest, KeyFileIsOwnerOnlyAndBecomesTheAgentCertificate) {
    CmdLineProvisioner provisioner(false);
    provisioner.CreateTempClientCertificate("Temp Agent", Store());
    const std::string file = (StoreDir() / "Temp Agent.pem").string();
    EXPECT_EQ(0600, certtest::ModeOf(file));
    const ywCertMgmt::CertificateContext written = Load("Temp Agent.pem");
    EVP_PKEY* key = written.DuplicatePrivateKey();
    ASSERT_NE(nullptr, key);
    EVP_PKEY_free(key);

    provisioner.SetupTempClientCertificate();
    const auto* settings = ywCertMgmt::CertificateAgentConfig::instance();
    EXPECT_EQ(Store(), settings->GetCertStore());
    EXPECT_EQ("LocalMachine", settings->GetCertStoreType());
    EXPECT_EQ("Temp Agent", settings->GetCertSubject());
    EXPECT_TRUE(boost::algorithm::iequals(written.GetSerialNumber(), settings->GetCertSerial()));
    EXPECT_TRUE(boost::algorithm::iequals(written.GetThumbprint(), settings->GetCertThumbprint()));
    EXPECT_TRUE(std::regex_match(settings->GetDeviceID(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                            "[0-9a-f]{12}")))
        << settings->GetDeviceID();
    // Server connections now present the temporary certificate.
    const ywCertMgmt::AutoCertContext_t cached =
        ywCertMgmt::clientcertificatecache::instance()->getthisserverscertificatecontext();
    ASSERT_TRUE(cached);
    EXPECT_EQ(written.GetThumbprint(), ywCertMgmt::CertificateContext(cached).GetThumbprint());
}

TEST_F(TempClientCertTest, DestructorDeletesAHeldCertificate) {
    CExitCleanerManager manager;
    {
        CmdLineProvisioner provisioner(false);
        provisioner.SetExitCleanerManager(&manager);
        provisioner.CreateTempClientCertificate("Held", Store());
        // A file of another subject in the store stays.
        CmdLineProvisioner other(false);
        other.CreateTempClientCertificate("Other", Store());
        other.ForgetTempClientCertificate();
        ASSERT_EQ((Files{"Held.pem", "Other.pem"}), Pems());
    }
    EXPECT_EQ(Files{"Other.pem"}, Pems());
    EXPECT_TRUE(zvtest::AnyLogContains("deleted [1] certificate(s)"));
    // The destructor disarmed the registered cleaner: nothing is left to run.
    zvtest::ClearLog();
    manager.RemoveAll(false);
    EXPECT_FALSE(zvtest::AnyLogContains("deleting temporary certificate"));
}

TEST_F(TempClientCertTest, CleanerDeletesWithItsOwnCopyUntilReset) {
    ExitCleaner_ptr_t cleaner, disarmed, orphan;
    {
        CmdLineProvisioner provisioner(false);
        provisioner.CreateTempClientCertificate("Cleaned", Store());
        cleaner = provisioner.MakeTempCertExitCleaner();
        disarmed = provisioner.MakeTempCertExitCleaner();
        orphan = provisioner.MakeTempCertExitCleaner();
        provisioner.ForgetTempClientCertificate();
    }
    // The cleaners outlive the provisioner.
    disarmed->Reset();
    disarmed.reset();
    EXPECT_EQ(Files{"Cleaned.pem"}, Pems());
    cleaner->clean();
    EXPECT_EQ(Files{}, Pems());
    EXPECT_TRUE(zvtest::AnyLogContains("ExitCleaner::clean() - returns [1] for store [" + Store() +
                                       "], certificate [Subject [Cleaned]"));
    EXPECT_TRUE(zvtest::AnyLogContains("deleted [1] certificate(s)"));
    // Cleaning does not disarm: released later it tries again and finds
    // nothing.
    zvtest::ClearLog();
    cleaner.reset();
    EXPECT_TRUE(zvtest::AnyLogContains("deleted [0] certificate(s)"));
    // A store that can no longer be listed fails the release, which is
    // logged and swallowed.
    RemoveStore();
    zvtest::ClearLog();
    EXPECT_NO_THROW(orphan.reset());
    EXPECT_FALSE(zvtest::AnyLogContains("deleted ["));
    EXPECT_FALSE(zvtest::LogTexts().empty());
}

}  // namespace
