// Loading certificate contexts: from files, from PEM text, and from a
// certificate reference by finding its file in the store.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "CertMgtX509/tests/cert_fixtures.h"
#include "certmgmt/CertificateContext.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using ywCertMgmt::CertificateContext;
namespace fs = boost::filesystem;

std::string Quoted(const fs::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}

// A store folder of its own under the program directory, removed afterwards.
class ProgramStore {
public:
    ProgramStore()
        : m_name("zvtest-store-" + std::to_string(::getpid())),
          m_path(fs::path(zv::directories::GetProgramDirectory()) / m_name) {
        fs::create_directories(m_path);
    }
    ~ProgramStore() {
        boost::system::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const std::string& name() const { return m_name; }
    const fs::path& path() const { return m_path; }

private:
    std::string m_name;
    fs::path m_path;
};

// Runs in another current directory while it lives.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::string& path) : m_previous(fs::current_path()) {
        fs::current_path(path);
    }
    ~CurrentDirectory() { fs::current_path(m_previous); }

private:
    fs::path m_previous;
};

class ContextLoading : public zvtest::FreshLogCaptureTest {
protected:
    static std::string PemWithKey(X509* cert, EVP_PKEY* key) {
        return certtest::PemOf(cert) + certtest::PemOf(key);
    }

    zvtest::TempFolder folder{"contextloading_test"};
};

// Where a certificate reference's file is looked for: under "zv_app_data"
// only when that is an absolute path, else under the program directory alone.
TEST_F(ContextLoading, LookUpByReference) {
    const auto& f = certtest::Get();
    const std::string subject = "Yarrowen Server (A1)";
    const std::string inAppData = PemWithKey(f.chainOne.get(), f.otherKey.get());
    const std::string inProgram = PemWithKey(f.agent.get(), f.agentKey.get());
    ProgramStore store;
    const fs::path programFile = store.path() / (subject + ".pem");

    const fs::path appData = folder.path() / "appdata";
    const fs::path emptyAppData = folder.path() / "empty";
    const fs::path cwd = folder.path() / "cwd";
    for (const auto& dir :
         {appData / store.name(), emptyAppData, cwd / store.name(), cwd / "rel" / store.name()}) {
        fs::create_directories(dir);
    }
    zvtest::WriteFile((appData / store.name() / (subject + ".pem")).string(), inAppData);
    zvtest::WriteFile((appData / (subject + ".pem")).string(), inAppData);
    zvtest::WriteFile((cwd / store.name() / (subject + ".pem")).string(), inAppData);
    zvtest::WriteFile((cwd / "rel" / store.name() / (subject + ".pem")).string(), inAppData);

    const struct {
        const char* name;
        std::optional<std::string> variable;  // nullopt: unset
        std::string store;
        bool programHasFile;
        const char* expectSubject;  // nullptr: not found
        fs::path expectPath;
    } cases[] = {
        {"absolute, holding the file", appData.string(), store.name(), true, "Chain One",
         appData / store.name() / (subject + ".pem")},
        {"absolute, without the file", emptyAppData.string(), store.name(), true, "Agent",
         programFile},
        {"unset", std::nullopt, store.name(), true, "Agent", programFile},
        {"empty", std::string(), store.name(), true, "Agent", programFile},
        {"relative", std::string("rel"), store.name(), true, "Agent", programFile},
        {"empty store", appData.string(), "", false, "Chain One", appData / (subject + ".pem")},
        {"no file anywhere", emptyAppData.string(), store.name(), false, nullptr, programFile},
    };
    const CurrentDirectory inCwd(cwd.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        if (c.variable) {
            ::setenv("zv_app_data", c.variable->c_str(), 1);
        } else {
            ::unsetenv("zv_app_data");
        }
        if (c.programHasFile) {
            zvtest::WriteFile(programFile.string(), inProgram);
        } else {
            fs::remove(programFile);
        }
        ywCertMgmt::CertificateData_t reference;
        reference.store = c.store;
        reference.subject = subject;
        try {
            const CertificateContext context(reference);
            ASSERT_NE(c.expectSubject, nullptr) << "found " << context.ToString();
            EXPECT_EQ(context.GetSubject(), c.expectSubject);
            const auto info = zvtest::LinesContaining("file [\"");
            ASSERT_EQ(info.size(), 1u);
            EXPECT_EQ(info[0].text, "file [" + Quoted(c.expectPath) + "]");
            EXPECT_EQ(info[0].level, ywCore::logger::info);
            EXPECT_EQ(zvtest::LinesContaining("loaded : ").size(), 2u);
        } catch (const w32_exception& e) {
            ASSERT_EQ(c.expectSubject, nullptr) << e.what();
            const std::string text = "file not found [" + Quoted(c.expectPath) + "]";
            EXPECT_EQ(e.GetErrorCode(), 6u);
            EXPECT_EQ(e.what(), text);
            const auto lines = zvtest::LinesContaining(text);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, ywCore::logger::error);
        }
    }
}

// A subject or store that is not one path component leads out of the store:
// it fails like a missing file, even where a file would be found.
TEST_F(ContextLoading, NamesThatAreNoSinglePathComponentAreRefused) {
    const auto& f = certtest::Get();
    ProgramStore store;
    ::unsetenv("zv_app_data");
    fs::create_directories(store.path() / "sub");
    const std::string content = PemWithKey(f.agent.get(), f.agentKey.get());
    zvtest::WriteFile((store.path() / "sub" / "agent.pem").string(), content);
    zvtest::WriteFile((store.path() / "...pem").string(), content);
    zvtest::WriteFile((store.path() / "..pem").string(), content);

    const struct {
        std::string store;
        std::string subject;
    } cases[] = {
        {store.name(), "sub/agent"},
        {store.name(), ".."},
        {store.name(), "."},
        {store.name(), std::string("agent\x01", 6)},
        {store.name(), std::string("age\0nt", 6)},
        {store.name() + "/sub", "agent"},
        {"..", "agent"},
        {".", "agent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store + " | " + c.subject);
        zvtest::ClearLog();
        ywCertMgmt::CertificateData_t reference;
        reference.store = c.store;
        reference.subject = c.subject;
        const fs::path candidate =
            fs::path(zv::directories::GetProgramDirectory()) / c.store / (c.subject + ".pem");
        try {
            CertificateContext context(reference);
            ADD_FAILURE() << "loaded " << context.ToString();
        } catch (const w32_exception& e) {
            EXPECT_EQ(e.GetErrorCode(), 6u);
            // The message is a C string: a NUL in the name ends it there.
            const std::string text = "file not found [" + Quoted(candidate) + "]";
            EXPECT_EQ(e.what(), text.substr(0, text.find('\0')));
        }
        EXPECT_FALSE(zvtest::AnyLogContains("file [\""));
    }
}

TEST_F(ContextLoading, QuotedPathsEscapeQuotesAndAmpersands) {
    ProgramStore store;
    ::unsetenv("zv_app_data");
    ywCertMgmt::CertificateData_t reference;
    reference.store = store.name();
    reference.subject = "say \"hi\" & go";
    try {
        CertificateContext context(reference);
        ADD_FAILURE() << "loaded";
    } catch (const w32_exception& e) {
        EXPECT_NE(std::string(e.what()).find("say &\"hi&\" && go.pem\"]"), std::string::npos)
            << e.what();
    }
}

TEST_F(ContextLoading, LoaderFailuresNameTheFileAndTheReadersResult) {
    const std::string missing = folder.str("absent.pem");
    try {
        CertificateContext::LoadFromPEMFile(missing, "");
        ADD_FAILURE() << "loaded";
    } catch (const w32_exception& e) {
        const std::string text = e.what();
        EXPECT_EQ(e.GetErrorCode(), 6u);
        EXPECT_NE(text.find("LoadFromPEMFile"), std::string::npos) << text;
        EXPECT_NE(text.find(" - error loading PEM file [" + missing + "], SSLERROR ["),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.substr(text.size() - 14), "], error [0x2]");
    }

    const auto& f = certtest::Get();
    const certtest::Pkcs12Ptr p12(
        PKCS12_create("pw", "agent", f.agentKey.get(), f.agent.get(), nullptr, 0, 0, 0, 0, 0));
    const std::string p12File = folder.str("agent.p12");
    BIO* out = BIO_new_file(p12File.c_str(), "wb");
    i2d_PKCS12_bio(out, p12.get());
    BIO_free(out);
    try {
        CertificateContext::LoadFromPKCS12File(p12File, "wrong", nullptr);
        ADD_FAILURE() << "loaded";
    } catch (const w32_exception& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(" - error loading PCKSC12 file [" + p12File + "], SSLERROR ["),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.substr(text.size() - 14), "], error [0xe]");
    }
    const auto context = CertificateContext::LoadFromPKCS12File(p12File, "pw", nullptr);
    EXPECT_EQ(context.GetSubject(), "Agent");
    const certtest::PkeyPtr key(context.DuplicatePrivateKey());
    EXPECT_EQ(EVP_PKEY_eq(key.get(), f.agentKey.get()), 1);
}

TEST_F(ContextLoading, FromPemText) {
    const auto& f = certtest::Get();
    const std::string cert = certtest::PemOf(f.agent.get());
    const std::string key = certtest::PemOf(f.agentKey.get());
    const std::string chain = certtest::PemOf(f.chainOne.get()) + certtest::PemOf(f.chainTwo.get());

    const CertificateContext full(cert + key + chain, "any password");
    ASSERT_NE(full.GetCertContext().chain(), nullptr);
    ASSERT_EQ(sk_X509_num(full.GetCertContext().chain()), 2);
    EXPECT_TRUE(certtest::SameCertificate(sk_X509_value(full.GetCertContext().chain(), 1),
                                          f.chainTwo.get()));
    EXPECT_TRUE(zvtest::AnyLogContains("loaded : Subject [Agent]"));

    // Without further certificates the chain is there and empty.
    const CertificateContext pair(cert + key, "");
    ASSERT_NE(pair.GetCertContext().chain(), nullptr);
    EXPECT_EQ(sk_X509_num(pair.GetCertContext().chain()), 0);

    // An encrypted key needs its password.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, f.agentKey.get(), EVP_aes_256_cbc(),
                             reinterpret_cast<const unsigned char*>("pw"), 2, nullptr, nullptr);
    const std::string encrypted = certtest::BioText(bio);
    BIO_free(bio);
    EXPECT_EQ(CertificateContext(cert + encrypted, "pw").GetSubject(), "Agent");

    const struct {
        const char* name;
        std::string text;
        std::string password;
        std::string message;
    } failures[] = {
        {"no key", cert + chain, "", "error decrypting private key file., SSLERROR ["},
        {"wrong password", cert + encrypted, "other",
         "error decrypting private key file., SSLERROR ["},
        {"no certificate", key, "", "unable to parse certificate in memory, SSLERROR ["},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        try {
            CertificateContext context(c.text, c.password);
            ADD_FAILURE() << "loaded";
        } catch (const w32_exception& e) {
            EXPECT_EQ(e.GetErrorCode(), 6u);
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            EXPECT_TRUE(zvtest::AnyLogContains(e.what()));
        }
    }
}

}  // namespace
