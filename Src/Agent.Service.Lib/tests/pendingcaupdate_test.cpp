// Pending CA certificate updates: the store on disk and its manifest, the
// refusal of device IDs that could name other places, and the
// re-provisioning that a failing server certificate starts through the
// provisioner's certificate installation.
#include "Agent.Service.Lib/state/PendingCAUpdate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "agent_test_support.h"
#include "app_data.h"
#include "core/errors/exceptions.h"
#include "core/security/securestring.h"
#include "core/threading/ResetEvents.h"
#include "log_capture.h"
#include "scripted_run_executer.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

namespace fs = boost::filesystem;

constexpr const char* kCaId = "6f1c2a8e-0d4b-4c3e-9a51-2b7d8e9f0a13";
// A reprovisioning work to its end: about 1.5 s on a quiet machine, with
// room for a loaded one.
constexpr std::chrono::milliseconds kWorkDeadline(30000);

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
        WritePkcs12(p12, "pw", key.get(), cert.get());

        // An agent certificate the CA issued, under the password the
        // provisioner derives from the CA: SHA-256 of subject, serial rest
        // (42 is "2a") and thumbprint, upper case, without spaces.
        std::unique_ptr<EVP_PKEY, PkeyFree> agentKey(EVP_EC_gen("P-256"));
        std::unique_ptr<X509, X509Free> agent(X509_new());
        X509_set_version(agent.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(agent.get()), 43);
        X509_gmtime_adj(X509_getm_notBefore(agent.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(agent.get()), 3600L * 24);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(agent.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(kAgentSubject), -1, -1,
                                   0);
        X509_set_issuer_name(agent.get(), name);
        X509_set_pubkey(agent.get(), agentKey.get());
        X509_sign(agent.get(), key.get(), EVP_sha256());
        std::string upper = thumbprint;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string text = "NewCA2A" + upper;
        unsigned char hash[EVP_MAX_MD_SIZE];
        unsigned int hashLength = 0;
        EVP_Digest(text.data(), text.size(), hash, &hashLength, EVP_sha256(), nullptr);
        unsigned char encoded[2 * EVP_MAX_MD_SIZE];
        const int encodedLength = EVP_EncodeBlock(encoded, hash, static_cast<int>(hashLength));
        WritePkcs12(agentP12, std::string(reinterpret_cast<char*>(encoded), encodedLength),
                    agentKey.get(), agent.get());
    }
    static void WritePkcs12(const std::string& file, const std::string& password, EVP_PKEY* key,
                            X509* cert) {
        std::unique_ptr<PKCS12, Pkcs12Free> p12File(
            PKCS12_create(password.c_str(), "agent", key, cert, nullptr, 0, 0, 0, 0, 0));
        unsigned char* bytes = nullptr;
        const int p12Length = i2d_PKCS12(p12File.get(), &bytes);
        zvtest::WriteFile(file, std::string(reinterpret_cast<char*>(bytes), p12Length));
        OPENSSL_free(bytes);
    }
    static constexpr const char* kAgentSubject = "CA Update Agent";
    std::string agentP12 = folder.str("agent.p12");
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

// The certificate installations the CA update started, one "called" line
// of the provisioner's install verb each.
std::size_t InstallCalls() {
    std::size_t calls = 0;
    for (const auto& line : zvtest::LinesContaining("called")) {
        if (line.text == "called" &&
            line.site.find("InstallWithCertificate") != std::string::npos) {
            ++calls;
        }
    }
    return calls;
}

// Puts a pipe where the update's CA file lies, so that an installation
// waits in reading it until Release() writes bytes that are no certificate
// (the installation then fails). Released at the latest when destroyed.
// The store only keeps the books of an update being applied: what applies
// it is handed in, and its outcome decides whether the update is forgotten.
TEST_F(PendingCAUpdateTest, AnUpdateIsForgottenOnlyWhenItsApplicationSucceeds) {
    PendingCAUpdate store(m_root.str());
    store.Store(kCaId, Files().der, Files().p12);
    const auto match = ThumbprintOnly(Files().thumbprint);
    std::vector<std::string> applied;
    bool nestedRan = false;

    // Failing, throwing: kept, and found again afterwards.
    store.PerformCAUpdate(kCaId, [&](const PendingCertEntry& entry) {
        applied.push_back(entry.provisionCertFilename);
        // While it runs the update matches nothing and is not applied twice.
        EXPECT_EQ("", store.FindCAUpdate(match));
        store.PerformCAUpdate(kCaId, [&](const PendingCertEntry&) { return nestedRan = true; });
        return false;
    });
    EXPECT_THROW(store.PerformCAUpdate(kCaId,
                                       [](const PendingCertEntry&) -> bool {
                                           throw w32_exception("provisioning failed", 5);
                                       }),
                 w32_exception);
    EXPECT_FALSE(nestedRan);
    EXPECT_TRUE(
        zvtest::AnyLogContains("CA update in progress for device ID [" + std::string(kCaId) + "]"));
    EXPECT_EQ(kCaId, store.FindCAUpdate(match));
    EXPECT_TRUE(fs::exists(Folder()));

    // Succeeding: forgotten, with its folder.
    store.PerformCAUpdate(kCaId, [](const PendingCertEntry&) { return true; });
    EXPECT_EQ("", store.FindCAUpdate(match));
    EXPECT_EQ(nullptr, store.GetPendingCertEntry(kCaId));
    EXPECT_FALSE(fs::exists(Folder()));
    EXPECT_EQ(applied, std::vector<std::string>{(Folder() / "provision.p12").string()});
}

class BlockingCaFile {
public:
    explicit BlockingCaFile(const fs::path& file) : m_path(file.string()) {
        fs::remove(file);
        EXPECT_EQ(0, ::mkfifo(m_path.c_str(), 0600));
    }
    ~BlockingCaFile() { Release(); }
    void Release() {
        if (m_released) return;
        m_released = true;
        // Without a reader waiting no one blocks and nothing needs writing.
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        EXPECT_EQ(1, ::write(fd, "x", 1));
        ::close(fd);
    }

private:
    std::string m_path;
    bool m_released = false;
};

// The agent side: a failing server certificate starts the work that
// re-provisions through the provisioner.
class PendingCAUpdateAgentTest : public PendingCAUpdateTest {
protected:
    void SetUp() override {
        // The installation copies the update's files into the temporary
        // folder of the application data.
        zvtest::ProcessAppData();
        PendingCAUpdateTest::SetUp();
        InstallCertificateServices();
        // The provisioning run meets a server that refuses every attempt.
        m_executer.pastEnd = zvtest::ScriptedRunExecuter::Attempt(1, 1);
        ywCore::logger::instance()->set_base_filename(m_logs.str("agent").c_str());
    }
    void TearDown() override {
        TaskExecuter::instance()->Stop(5000);
        TaskExecuter::destroy();
        // What a successful installation put into the default store.
        const fs::path store = fs::path(zv::directories::GetProgramDirectory()) / "cert";
        boost::system::error_code ec;
        for (const char* subject : {"New CA", CertificateFiles::kAgentSubject}) {
            fs::remove(store / (std::string(subject) + ".pem"), ec);
        }
        PendingCAUpdateTest::TearDown();
    }
    // A started agent in provisioning mode whose configuration file (read
    // again when the running mode switches) says the same, with the store.
    TaskExecuter& StartAgent(const std::string& certificateSection = "",
                             const std::string& provisionFile = Files().p12) {
        const std::string sections =
            agenttest::Executer("<ExecutionMode>provision</ExecutionMode>") + certificateSection;
        agenttest::WriteAgentConfig(sections);
        auto document = agenttest::Document(sections);
        TaskExecuter& te = *TaskExecuter::instance();
        te.ProcessConfigXml(document);
        te.Start();
        m_store = std::make_shared<PendingCAUpdate>(m_root.str());
        m_store->Store(kCaId, Files().der, provisionFile);
        te.SetPendingCAUpdateForTests(m_store);
        te.GetConnectionController().SetConnectionTargets(
            ProvisionClientLib::ConnectionsList_t({ProvisionClientLib::ConnectionInfo_t(
                "hub.example", "10.0.0.7", "8443", "wss", "100", "hub-device")}));
        return te;
    }
    static bool WorkEnded() { return zvtest::AnyLogContains("], work was completed, exiting."); }

    zvtest::TempFolder m_logs;
    PendingCAUpdate_ptr_t m_store;
    zvtest::ScriptedRunExecuter m_executer;
    zvtest::RunExecuterScope m_scope{m_executer};
};

TEST_F(PendingCAUpdateAgentTest, MatchingFailureReprovisionsAndReleasesTheUpdateOnSuccessOnly) {
    const ywCore::securestring secret("hub-secret");  // held enciphered
    const std::string withSecret =
        "<certificate><SharedSecret>" + secret.ToBase64() + "</SharedSecret></certificate>";
    const struct {
        const char* name;
        std::string provisionFile;
        std::string certificate;
        bool released;
    } rows[] = {
        {"installs", Files().agentP12, withSecret, true},
        // The PKCS#12 file does not open with the password derived from the
        // CA: the installation fails and the update stays.
        {"wrong password", Files().p12, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TaskExecuter& te = StartAgent(row.certificate, row.provisionFile);
        zvtest::ClearLog();
        te.OnCertificateVerificationFailure(ThumbprintOnly(Files().thumbprint));
        ASSERT_TRUE(zvtest::WaitUntil(WorkEnded, kWorkDeadline));
        // One work started, one installation of the stored files with the
        // password derived from the CA.
        EXPECT_EQ(1u, zvtest::LinesContaining("CA device ID [" + std::string(kCaId) + "]").size());
        EXPECT_EQ(1u, InstallCalls());
        EXPECT_TRUE(zvtest::AnyLogContains("CA certificate subject [New CA], file [" +
                                           (Folder() / "new-ca.cer").string() + "]"));
        EXPECT_TRUE(zvtest::AnyLogContains("certificate password was derived from CA certificate"));

        EXPECT_EQ(row.released, zvtest::AnyLogContains("filterSessionFunc [0]"));
        EXPECT_EQ(!row.released, fs::exists(Folder()));
        EXPECT_EQ(!row.released, fs::exists(m_root.path() / "cert_update"));
        EXPECT_EQ(!row.released, m_store->GetPendingCertEntry(kCaId) != nullptr);
        if (row.released) {
            // The configuration names the new identity, stays in
            // provisioning mode with the current target and keeps the
            // shared secret enciphered.
            ywAsyncRpcCommon::CMapXml written;
            utf_string error;
            ASSERT_TRUE(written.LoadXml(zv::directories::GetProgramPath() + ".cfg", error));
            const auto value = [&written](const std::string& path) {
                const auto* node = written.FindChild("configuration." + path);
                return node == nullptr ? std::string("<absent>") : node->data();
            };
            EXPECT_EQ(CertificateFiles::kAgentSubject, value("certificate.CertSubject"));
            EXPECT_EQ("New CA", value("certificate.CACertSubject"));
            EXPECT_EQ("provision", value("executer.ExecutionMode"));
            EXPECT_EQ("hub-secret",
                      ywCore::securestring::FromBase64(value("certificate.SharedSecret"))
                          .decrypted()
                          .str());
            const std::string text = zvtest::ReadFile(zv::directories::GetProgramPath() + ".cfg");
            EXPECT_NE(std::string::npos, text.find("hub.example"));
            EXPECT_NE(std::string::npos, text.find("hub-device"));
        } else {
            EXPECT_TRUE(zvtest::AnyLogContains("Failed to load PKCS12 certificate [" +
                                               (Folder() / "provision.p12").string() + "]"));
        }
        te.Stop(5000);
        TaskExecuter::destroy();
        fs::remove_all(m_root.path() / "cert_update");
    }
}

TEST_F(PendingCAUpdateAgentTest, FailureDuringTheReprovisioningReturnsAtOnceAndStartsNothing) {
    TaskExecuter& te = StartAgent();
    BlockingCaFile release(Folder() / "new-ca.cer");
    te.OnCertificateVerificationFailure(ThumbprintOnly(Files().thumbprint));
    ASSERT_TRUE(zvtest::WaitUntil([] { return InstallCalls() == 1; }));

    auto second = std::async(std::launch::async, [&te] {
        te.OnCertificateVerificationFailure(ThumbprintOnly(Files().thumbprint));
    });
    const bool returned = second.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.Release();
    EXPECT_TRUE(returned);
    second.wait();
    ASSERT_TRUE(zvtest::WaitUntil(WorkEnded, kWorkDeadline));
    EXPECT_TRUE(
        zvtest::AnyLogContains("CA update in progress for device ID [" + std::string(kCaId) + "]"));
    EXPECT_EQ(1u, InstallCalls());
    EXPECT_EQ(1u, zvtest::LinesContaining("CA device ID [" + std::string(kCaId) + "]").size());
    // Unmarked after the failed attempt: the next failure matches again.
    EXPECT_EQ(kCaId, m_store->FindCAUpdate(ThumbprintOnly(Files().thumbprint)));
}

// A websocket thread reports a failing certificate while the agent stops:
// the stop holds the agent's lifecycle lock while it waits for the running
// works, so the report must reach the store without that lock.
TEST_F(PendingCAUpdateAgentTest, FailureDuringStopReturnsWithoutWaitingForTheStop) {
    TaskExecuter& te = StartAgent();
    BlockingCaFile release(Folder() / "new-ca.cer");
    te.OnCertificateVerificationFailure(ThumbprintOnly(Files().thumbprint));
    ASSERT_TRUE(zvtest::WaitUntil([] { return InstallCalls() == 1; }));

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
    release.Release();
    failure.wait();
    stop.wait();
    EXPECT_TRUE(stopping);
    EXPECT_TRUE(stopStillWaiting);
    EXPECT_TRUE(returned);
    EXPECT_EQ(1u, InstallCalls());
}

// Between the shut-down of the worker pool and the drop of the store a stop
// still hands the store out: a failing certificate reported then submits
// nothing and throws nothing into the reporting websocket thread.
TEST_F(PendingCAUpdateAgentTest, FailureAfterThePoolStoppedSubmitsNothingAndDoesNotThrow) {
    TaskExecuter& te = StartAgent();
    ASSERT_TRUE(te.GetScheduler().ShutdownNoThrow(5000));
    EXPECT_NO_THROW(te.OnCertificateVerificationFailure(ThumbprintOnly(Files().thumbprint)));
    EXPECT_FALSE(te.StartCAUpdateWork(kCaId));
    EXPECT_EQ(0u, InstallCalls());
    EXPECT_TRUE(fs::exists(Folder()));
}

TEST_F(PendingCAUpdateAgentTest, EmptyOrUnknownIdReprovisionsNothing) {
    TaskExecuter& te = StartAgent();
    EXPECT_FALSE(te.StartCAUpdateWork(""));
    const std::string unknown = "0a0b0c0d-0000-4000-8000-000000000001";
    bool applied = false;
    m_store->PerformCAUpdate(unknown, [&applied](const PendingCertEntry&) {
        applied = true;
        return true;
    });
    EXPECT_FALSE(applied);
    EXPECT_TRUE(
        zvtest::AnyLogContains("CA deviceID [" + unknown + "], certificate update was not found."));
    EXPECT_EQ(0u, InstallCalls());
    EXPECT_TRUE(fs::exists(Folder()));
}

}  // namespace
