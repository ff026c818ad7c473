// Pending CA certificate updates: the store on disk and its manifest, the
// refusal of device IDs that could name other places, and the
// re-provisioning that a failing server certificate starts, over the
// provisioner's recording stand-in.
#include "Agent.Service.Lib/PendingCAUpdate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Agent.Service.Lib/CertificateAdapters.h"
#include "Agent.Service.Lib/TaskExecuter.h"
#include "Provision.Client.Lib/interim/ProvisionOperations.h"
#include "agent_test_support.h"
#include "core/errors/exceptions.h"
#include "core/security/securestring.h"
#include "core/threading/ResetEvents.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

namespace fs = boost::filesystem;
using ProvisionClientLib::ProvisionOperationsStandIn;

constexpr const char* kCaId = "6f1c2a8e-0d4b-4c3e-9a51-2b7d8e9f0a13";

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct Pkcs12Free {
    void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};

// A self-signed CA certificate as DER and a PKCS#12 file of the same pair,
// made once per process.
struct CertificateFiles {
    zvtest::TempFolder folder{"zv-ca-src"};
    std::string der = folder.str("new-ca.cer");
    std::string p12 = folder.str("provision.p12");
    std::string thumbprint;

    CertificateFiles() {
        std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
        std::unique_ptr<X509, X509Free> cert(X509_new());
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 42);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("New CA"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), name);
        X509_set_pubkey(cert.get(), key.get());
        X509_sign(cert.get(), key.get(), EVP_sha256());
        unsigned char* bytes = nullptr;
        const int length = i2d_X509(cert.get(), &bytes);
        zvtest::WriteFile(der, std::string(reinterpret_cast<char*>(bytes), length));
        OPENSSL_free(bytes);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        X509_digest(cert.get(), EVP_sha1(), digest, &digestLength);
        static const char* hex = "0123456789abcdef";
        for (unsigned int i = 0; i < digestLength; ++i) {
            thumbprint += hex[digest[i] >> 4];
            thumbprint += hex[digest[i] & 15];
        }
        std::unique_ptr<PKCS12, Pkcs12Free> p12File(
            PKCS12_create("pw", "agent", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
        bytes = nullptr;
        const int p12Length = i2d_PKCS12(p12File.get(), &bytes);
        zvtest::WriteFile(p12, std::string(reinterpret_cast<char*>(bytes), p12Length));
        OPENSSL_free(bytes);
    }
};

const CertificateFiles& Files() {
    static const CertificateFiles files;
    return files;
}

ywCertMgmt::certificateinfo ThumbprintOnly(const std::string& thumbprint) {
    ywCertMgmt::certificateinfo info;
    info.thumbprint = thumbprint;
    return info;
}

std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class PendingCAUpdateTest : public zvtest::FreshLogCaptureTest {
protected:
    fs::path Folder() const { return m_root.path() / "cert_update" / kCaId; }
    zvtest::TempFolder m_root{"zv-ca-root"};
};

TEST_F(PendingCAUpdateTest, StoreKeepsManifestAndCopiesAndANewStoreLoadsThem) {
    PendingCAUpdate store(m_root.str());
    store.Store(kCaId, Files().der, Files().p12);

    const std::string ca = (Folder() / "new-ca.cer").string();
    const std::string provision = (Folder() / "provision.p12").string();
    EXPECT_EQ(std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<caupdate>\n") +
                  "\t<version>1.0</version>\n\t<ca_deviceID>" + kCaId + "</ca_deviceID>\n" +
                  "\t<ca_filename>" + ca + "</ca_filename>\n\t<provision_cert_filename>" +
                  provision + "</provision_cert_filename>\n</caupdate>\n",
              zvtest::ReadFile((Folder() / "ca_update_manifest.xml").string()));
    EXPECT_EQ(zvtest::ReadFile(Files().der), zvtest::ReadFile(ca));
    EXPECT_EQ(zvtest::ReadFile(Files().p12), zvtest::ReadFile(provision));
    struct stat info {};
    ASSERT_EQ(0, ::stat(provision.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777u);

    // Beside it: a folder that is no device ID and a plain file.
    fs::create_directory(m_root.path() / "cert_update" / "not-a-uuid");
    zvtest::WriteFile((m_root.path() / "cert_update" / "notes.txt").string(), "x");
    zvtest::ClearLog();
    PendingCAUpdate restarted(m_root.str());
    EXPECT_EQ(1u, restarted.Load());
    EXPECT_TRUE(zvtest::AnyLogContains("loaded [1] update entries"));
    EXPECT_TRUE(zvtest::AnyLogContains("not a deviceID [not-a-uuid], ignored"));
    EXPECT_TRUE(zvtest::AnyLogContains("notes.txt], ignored"));
    EXPECT_EQ(kCaId, restarted.FindCAUpdate(ThumbprintOnly(Files().thumbprint)));
    EXPECT_EQ("", restarted.FindCAUpdate(ThumbprintOnly("00ff")));
}

TEST_F(PendingCAUpdateTest, ManifestWithoutProvisionCertificateIsNotLoaded) {
    fs::create_directories(Folder());
    zvtest::WriteFile((Folder() / "ca_update_manifest.xml").string(),
                      std::string("<?xml version=\"1.0\"?><caupdate><version>1.0</version>") +
                          "<ca_deviceID>" + kCaId + "</ca_deviceID><ca_filename>" + Files().der +
                          "</ca_filename></caupdate>");
    PendingCAUpdate store(m_root.str());
    EXPECT_EQ(0u, store.Load());
    EXPECT_EQ(nullptr, store.GetPendingCertEntry(kCaId));
    EXPECT_TRUE(fs::exists(Folder()));
}

TEST_F(PendingCAUpdateTest, DeviceIdsThatAreNoUuidAreRefusedBeforeTheDiskIsTouched) {
    const fs::path root = m_root.path() / "root";
    fs::create_directory(root);
    PendingCAUpdate store(root.string());
    for (const std::string& id :
         std::vector<std::string>{"../../x", "a/b", "", std::string(kCaId) + ".ZUR"}) {
        SCOPED_TRACE(id);
        const std::string message = "invalid CA device ID [" + id + "]";
        try {
            store.Store(id, Files().der, Files().p12);
            ADD_FAILURE() << "stored";
        } catch (const w32_exception& e) {
            EXPECT_EQ(22u, e.GetErrorCode());
            EXPECT_EQ(message, e.what());
        }
        EXPECT_FALSE(store.Load(id));
        EXPECT_THROW(store.GetCAPath(id), w32_exception);
        zvtest::ClearLog();
        store.ReleasePendingCertEntry(id);
        EXPECT_EQ(1u, zvtest::LinesContaining(message).size());
    }
    EXPECT_EQ(std::vector<std::string>{"root"}, Listing(m_root.path()));
    EXPECT_TRUE(Listing(root).empty());
}

// Both copies and the manifest share the update's folder under their own
// names: a pair whose names collide would overwrite one with another and
// leave an update that can never be applied.
TEST_F(PendingCAUpdateTest, FileNamesThatWouldOverwriteEachOtherAreRefused) {
    zvtest::TempFolder other{"zv-ca-other"};
    const std::string p12AsCaName = other.str("new-ca.cer");
    const std::string derAsManifest = other.str("ca_update_manifest.xml");
    const std::string p12AsManifest = other.str("sub/ca_update_manifest.xml");
    fs::create_directories(other.path() / "sub");
    fs::copy_file(Files().p12, p12AsCaName);
    fs::copy_file(Files().der, derAsManifest);
    fs::copy_file(Files().p12, p12AsManifest);
    const struct {
        std::string ca, provision;
    } rows[] = {
        {Files().der, p12AsCaName}, {derAsManifest, Files().p12}, {Files().der, p12AsManifest}};
    PendingCAUpdate store(m_root.str());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ca + " " + row.provision);
        try {
            store.Store(kCaId, row.ca, row.provision);
            ADD_FAILURE() << "stored";
        } catch (const w32_exception& e) {
            EXPECT_EQ(22u, e.GetErrorCode());
        }
        EXPECT_FALSE(fs::exists(m_root.path() / "cert_update"));
        EXPECT_EQ(nullptr, store.GetPendingCertEntry(kCaId));
    }
}

// The provisioner calls of the CA update. The agent in provisioning mode
// also runs its provisioning work, whose attempts ("provision_explicit")
// fail with the stand-in's default code and then wait for the next period.
std::vector<ProvisionClientLib::ProvisionCall_t> CaUpdateCalls() {
    std::vector<ProvisionClientLib::ProvisionCall_t> calls;
    for (const auto& call : ProvisionOperationsStandIn::Instance().Calls()) {
        if (call.operation != "provision_explicit") calls.push_back(call);
    }
    return calls;
}

// The agent side: a failing server certificate starts the work that
// re-provisions through the provisioner.
class PendingCAUpdateAgentTest : public PendingCAUpdateTest {
protected:
    void SetUp() override {
        PendingCAUpdateTest::SetUp();
        InstallCertificateServices();
        ProvisionOperationsStandIn::Instance().Reset();
        ywCore::logger::instance()->set_base_filename(m_logs.str("agent").c_str());
    }
    void TearDown() override {
        ProvisionOperationsStandIn::Instance().Reset();
        TaskExecuter::instance()->Stop(5000);
        TaskExecuter::destroy();
        PendingCAUpdateTest::TearDown();
    }
    // A started agent in provisioning mode whose configuration file (read
    // again when the running mode switches) says the same, with the store.
    TaskExecuter& StartAgent(const std::string& certificateSection = "") {
        const std::string sections =
            agenttest::Executer("<ExecutionMode>provision</ExecutionMode>") + certificateSection;
        agenttest::WriteAgentConfig(sections);
        auto document = agenttest::Document(sections);
        TaskExecuter& te = *TaskExecuter::instance();
        te.ProcessConfigXml(document);
        te.Start();
        m_store = std::make_shared<PendingCAUpdate>(m_root.str());
        m_store->Store(kCaId, Files().der, Files().p12);
        te.SetPendingCAUpdateForTests(m_store);
        te.GetConnectionController().SetConnectionTargets(
            ProvisionClientLib::ConnectionsList_t({ProvisionClientLib::ConnectionInfo_t(
                "hub.example", "10.0.0.7", "8443", "wss", "100", "hub-device")}));
        return te;
    }
    static bool WorkEnded() { return zvtest::AnyLogContains("], work was completed, exiting."); }

    zvtest::TempFolder m_logs;
    PendingCAUpdate_ptr_t m_store;
};

TEST_F(PendingCAUpdateAgentTest, MatchingFailureReprovisionsAndReleasesTheUpdateOnSuccessOnly) {
    const ywCore::securestring secret("hub-secret");  // held enciphered
    const struct {
        DWORD code;
        std::string certificate;
        bool released;
    } rows[] = {
        {0, "", true},
        {5, "<certificate><SharedSecret>" + secret.ToBase64() + "</SharedSecret></certificate>",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        ProvisionOperationsStandIn::Instance().Reset();
        ProvisionOperationsStandIn::Instance().SetResult("installcert", row.code);
        TaskExecuter& te = StartAgent(row.certificate);
        zvtest::ClearLog();
        te.OnCertificateVerificationFailure(ThumbprintOnly(Files().thumbprint));
        ASSERT_TRUE(zvtest::WaitUntil(WorkEnded));
        // One work started.
        EXPECT_EQ(1u, zvtest::LinesContaining("CA device ID [" + std::string(kCaId) + "]").size());

        const auto calls = CaUpdateCalls();
        ASSERT_EQ(1u, calls.size());
        ywCore::CommandLineArgs args = calls[0].args;
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"mode", "installcert"},
            {"ca_cert", (Folder() / "new-ca.cer").string()},
            {"cert", (Folder() / "provision.p12").string()},
            {"s", "true"},
            {"ca_pwd", "true"},
            {"run_provision", "true"},
            {"target", "hub.example"},
            {"port", "8443"},
            {"ipaddress", "10.0.0.7"},
            {"targetDeviceID", "hub-device"},
            {"is_active", "true"},
            {"server_http_port", "17790"}};
        for (const auto& entry : expected) {
            EXPECT_EQ(entry.second, args.GetString(entry.first)) << entry.first;
        }
        if (row.certificate.empty()) {
            EXPECT_FALSE(args.Has("sharedSecret"));
        } else {
            EXPECT_EQ("hub-secret", args.GetString("sharedSecret"));
        }
        EXPECT_EQ(expected.size() + (row.certificate.empty() ? 0 : 1), args.GetArguments().size());

        EXPECT_EQ(row.released, zvtest::AnyLogContains("filterSessionFunc [0]"));
        EXPECT_EQ(!row.released, fs::exists(Folder()));
        EXPECT_EQ(!row.released, fs::exists(m_root.path() / "cert_update"));
        EXPECT_EQ(!row.released, m_store->GetPendingCertEntry(kCaId) != nullptr);
        te.Stop(5000);
        TaskExecuter::destroy();
        fs::remove_all(m_root.path() / "cert_update");
    }
}

TEST_F(PendingCAUpdateAgentTest, FailureDuringTheReprovisioningReturnsAtOnceAndStartsNothing) {
    ywCore::manualresetevent release(false);
    std::atomic<int> calls{0};
    ProvisionOperationsStandIn::Instance().SetHandler(
        [&release, &calls](const utf_string& operation, const ywCore::CommandLineArgs&) -> DWORD {
            if (operation == "provision_explicit") return 1;
            ++calls;
            ywCore::WaitForSingleEvent(release.GetHandle(), 30000);
            return 5;
        });
    TaskExecuter& te = StartAgent();
    te.OnCertificateVerificationFailure(ThumbprintOnly(Files().thumbprint));
    ASSERT_TRUE(zvtest::WaitUntil([&calls] { return calls.load() == 1; }));

    auto second = std::async(std::launch::async, [&te] {
        te.OnCertificateVerificationFailure(ThumbprintOnly(Files().thumbprint));
    });
    const bool returned = second.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set();
    EXPECT_TRUE(returned);
    second.wait();
    ASSERT_TRUE(zvtest::WaitUntil(WorkEnded));
    EXPECT_TRUE(
        zvtest::AnyLogContains("CA update in progress for device ID [" + std::string(kCaId) + "]"));
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(1u, zvtest::LinesContaining("CA device ID [" + std::string(kCaId) + "]").size());
    // Unmarked after the failed attempt: the next failure matches again.
    EXPECT_EQ(kCaId, m_store->FindCAUpdate(ThumbprintOnly(Files().thumbprint)));
}

// A websocket thread reports a failing certificate while the agent stops:
// the stop holds the agent's lifecycle lock while it waits for the running
// works, so the report must reach the store without that lock.
TEST_F(PendingCAUpdateAgentTest, FailureDuringStopReturnsWithoutWaitingForTheStop) {
    ywCore::manualresetevent release(false);
    std::atomic<int> calls{0};
    ProvisionOperationsStandIn::Instance().SetHandler(
        [&release, &calls](const utf_string& operation, const ywCore::CommandLineArgs&) -> DWORD {
            if (operation == "provision_explicit") return 1;
            ++calls;
            ywCore::WaitForSingleEvent(release.GetHandle(), 30000);
            return 5;
        });
    TaskExecuter& te = StartAgent();
    te.OnCertificateVerificationFailure(ThumbprintOnly(Files().thumbprint));
    ASSERT_TRUE(zvtest::WaitUntil([&calls] { return calls.load() == 1; }));

    auto stop = std::async(std::launch::async, [&te] { te.Stop(30000); });
    // The stop holds its lock once it waits for the scheduler's works.
    const bool stopping =
        zvtest::WaitUntil([] { return zvtest::AnyLogContains("called, wait [30000] ms"); });
    auto failure = std::async(std::launch::async, [&te] {
        te.OnCertificateVerificationFailure(ThumbprintOnly(Files().thumbprint));
    });
    const bool returned = failure.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const bool stopStillWaiting =
        stop.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    release.set();
    failure.wait();
    stop.wait();
    EXPECT_TRUE(stopping);
    EXPECT_TRUE(stopStillWaiting);
    EXPECT_TRUE(returned);
    EXPECT_EQ(1, calls.load());
}

// Between the shut-down of the worker pool and the drop of the store a stop
// still hands the store out: a failing certificate reported then submits
// nothing and throws nothing into the reporting websocket thread.
TEST_F(PendingCAUpdateAgentTest, FailureAfterThePoolStoppedSubmitsNothingAndDoesNotThrow) {
    TaskExecuter& te = StartAgent();
    ASSERT_TRUE(te.GetScheduler().ShutdownNoThrow(5000));
    EXPECT_NO_THROW(te.OnCertificateVerificationFailure(ThumbprintOnly(Files().thumbprint)));
    EXPECT_FALSE(te.StartCAUpdateWork(kCaId));
    EXPECT_TRUE(CaUpdateCalls().empty());
    EXPECT_TRUE(fs::exists(Folder()));
}

TEST_F(PendingCAUpdateAgentTest, EmptyOrUnknownIdReprovisionsNothing) {
    TaskExecuter& te = StartAgent();
    EXPECT_FALSE(te.StartCAUpdateWork(""));
    const std::string unknown = "0a0b0c0d-0000-4000-8000-000000000001";
    m_store->PerformCAUpdate(unknown);
    EXPECT_TRUE(
        zvtest::AnyLogContains("CA deviceID [" + unknown + "], certificate update was not found."));
    EXPECT_TRUE(CaUpdateCalls().empty());
    EXPECT_TRUE(fs::exists(Folder()));
}

}  // namespace
