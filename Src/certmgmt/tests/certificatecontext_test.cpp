// The certificate context: construction, description, equality and export.
#include "certmgmt/CertificateContext.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <memory>
#include <string>
#include <vector>

#include "CertMgtX509/tests/cert_fixtures.h"
#include "core/errors/exceptions.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "text_holder.h"

namespace {

using ywCertMgmt::CertificateContext;
namespace fs = boost::filesystem;

class ContextTest : public zvtest::FreshLogCaptureTest {
protected:
    // The agent certificate with its key, as a store file.
    std::string AgentFile() {
        const auto& f = certtest::Get();
        const std::string path = folder.str("agent.pem");
        zvtest::WriteFile(path, certtest::PemOf(f.agent.get()) + certtest::PemOf(f.agentKey.get()));
        return path;
    }

    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (fs::directory_iterator it(folder.path()), end; it != end; ++it) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    zvtest::TempFolder folder{"certificatecontext_test"};
};

CertificateContext Texts(const std::string& thumbprint, const std::string& serial,
                         const std::string& issuer) {
    return CertificateContext(std::make_shared<certtest::TextHolder>(thumbprint, serial, issuer));
}

struct EqualityCase {
    const char* name;
    std::vector<std::string> mine;    // thumbprint, serial number, issuer
    std::vector<std::string> theirs;  // the same of the other context
    bool equal;
    std::vector<std::pair<std::uint64_t, std::string>> lines;
};

TEST_F(ContextTest, EqualityRule) {
    const auto v = ywCore::logger::verbose;
    const auto w = ywCore::logger::warning;
    const EqualityCase cases[] = {
        {"same certificate",
         {"ab12", "01", "CA"},
         {"ab12", "01", "CA"},
         true,
         {{v, "'thumbprint' match [ab12]"},
          {v, "'serialNumber' match [01]"},
          {v, "'issuedTo' match [CA]"}}},
        {"thumbprints differing in blanks and case",
         {"ab cd", "", ""},
         {"ABCD", "", ""},
         true,
         {{v, "'thumbprint' match [ABCD]"}}},
        {"one empty thumbprint is not compared",
         {"", "0A", "CA"},
         {"ab12", "0a", "ca"},
         true,
         {{v, "'serialNumber' match [0a]"}, {v, "'issuedTo' match [ca]"}}},
        {"equal thumbprints, different issuers",
         {"ab12", "", "CA One"},
         {"AB12", "", "CA Two"},
         false,
         {{v, "'thumbprint' match [AB12]"}, {w, "'issuedTo' doesn't match [CA Two]"}}},
        {"issuers differing only in white space",
         {"", "", "CA One"},
         {"", "", "CAOne"},
         false,
         {{w, "'issuedTo' doesn't match [CAOne]"}}},
        {"a mismatch does not stop the later fields",
         {"ab12", "01", "CA"},
         {"ab13", "01", "CA"},
         false,
         {{w, "'thumbprint' doesn't match [ab13]"},
          {v, "'serialNumber' match [01]"},
          {v, "'issuedTo' match [CA]"}}},
        {"nothing comparable", {"ab12", "", ""}, {"", "01", "CA"}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mine = Texts(c.mine[0], c.mine[1], c.mine[2]);
        const auto theirs = Texts(c.theirs[0], c.theirs[1], c.theirs[2]);
        zvtest::ClearLog();
        EXPECT_EQ(mine == theirs, c.equal);
        std::vector<std::pair<std::uint64_t, std::string>> lines;
        for (const auto& line : zvtest::TakeLog()) lines.emplace_back(line.level, line.text);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(mine != theirs, !c.equal);
    }
}

TEST_F(ContextTest, TwoLoadsOfOneFileAreEqualAndDescribeTheCertificate) {
    const auto& f = certtest::Get();
    const std::string path = AgentFile();
    const auto first = CertificateContext::LoadFromPEMFile(path, "");
    const auto second = CertificateContext::LoadFromPEMFile(path, "");
    const std::string thumbprint = first.GetThumbprint();
    EXPECT_EQ(first.ToString(),
              "Subject [Agent], Issued by [/O=YarrowenYarrowen CA (A1)], "
              "Serial [c0ffee], Thumbprint [" +
                  thumbprint + "]");
    EXPECT_TRUE(zvtest::AnyLogContains("loaded : " + first.ToString()));
    zvtest::ClearLog();
    EXPECT_TRUE(first == second);
    EXPECT_EQ(zvtest::LinesContaining("' match [").size(), 3u);
    EXPECT_TRUE(certtest::SameCertificate(first.GetCertContext().certificate(), f.agent.get()));

    EXPECT_EQ(Texts("", "", "").ToString(), "Subject [], Issued by [], Serial [], Thumbprint []");
}

TEST_F(ContextTest, ConstructionDuplicatesOwnedRecordsAndBorrowsOthers) {
    const auto& f = certtest::Get();
    auto record = std::make_unique<ywCertMgmt::CertContext_t>();
    record->certificate = ywCertMgmt::AutoCertContext_X509_t(certtest::Ref(f.agent.get()));
    record->privateKey = ywCertMgmt::Auto_EVP_PKEY_t(certtest::Ref(f.agentKey.get()));
    const ywCertMgmt::AutoCertContext_t owning(record.release());

    std::unique_ptr<CertificateContext> copy(new CertificateContext(owning));
    EXPECT_NE(copy->GetCertContext().get(), owning.get());
    EXPECT_NE(copy->GetCertContext().certificate(), owning.certificate());

    const ywCertMgmt::AutoCertContext_t view(owning.get(), false);
    std::unique_ptr<CertificateContext> borrowed(new CertificateContext(view));
    EXPECT_EQ(borrowed->GetCertContext().get(), owning.get());
    // Copies share one holder; the last one releases it.
    const CertificateContext shared = *borrowed;
    borrowed.reset();
    copy.reset();
    EXPECT_EQ(shared.GetSubject(), "Agent");
    EXPECT_EQ(owning.certificate(), owning.get()->certificate.get());

    const certtest::PkeyPtr key(shared.DuplicatePrivateKey());
    ASSERT_NE(key, nullptr);
    EXPECT_NE(key.get(), owning.privateKey());
    const certtest::X509Ptr cert(shared.DuplicateX509());
    EXPECT_TRUE(certtest::SameCertificate(cert.get(), f.agent.get()));
}

TEST_F(ContextTest, AContextNeedsACertificate) {
    const auto& f = certtest::Get();
    auto keyOnly = std::make_unique<ywCertMgmt::CertContext_t>();
    keyOnly->privateKey = ywCertMgmt::Auto_EVP_PKEY_t(certtest::Ref(f.agentKey.get()));
    const ywCertMgmt::AutoCertContext_t records[] = {
        ywCertMgmt::AutoCertContext_t(keyOnly.release()),
        ywCertMgmt::AutoCertContext_t(nullptr),
    };
    for (const auto& record : records) {
        zvtest::ClearLog();
        try {
            CertificateContext context(record);
            ADD_FAILURE() << "no exception";
        } catch (const w32_exception& e) {
            EXPECT_EQ(e.GetErrorCode(), 6u);
            EXPECT_STREQ(e.what(), "Empty certificate context passed");
        }
        EXPECT_TRUE(zvtest::AnyLogContains("empty certificate context passed."));
    }
    EXPECT_THROW(CertificateContext(std::shared_ptr<ywCertMgmt::CertificateContextHolder>()),
                 w32_exception);
}

TEST_F(ContextTest, PemExportReplacesTheFileWithCertificateThenKey) {
    const auto& f = certtest::Get();
    const auto context = CertificateContext::LoadFromPEMFile(AgentFile(), "");
    const std::string target = folder.str("Agent.pem");
    zvtest::WriteFile(target, "an old file, readable by all, with a much longer content");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

    EXPECT_EQ(context.exportToPEMFile(target, ""), 0u);
    const std::string content = zvtest::ReadFile(target);
    EXPECT_EQ(content, certtest::PemOf(f.agent.get()) + certtest::PemOf(f.agentKey.get()));
    EXPECT_EQ(certtest::PemLabels(content),
              (std::vector<std::string>{"CERTIFICATE", "PRIVATE KEY"}));
    EXPECT_EQ(certtest::ModeOf(target), 0600u);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"Agent.pem", "agent.pem"}));

    // With a password the key block is encrypted.
    EXPECT_EQ(context.exportToPEMFile(target, "pw"), 0u);
    EXPECT_EQ(certtest::PemLabels(zvtest::ReadFile(target)),
              (std::vector<std::string>{"CERTIFICATE", "ENCRYPTED PRIVATE KEY"}));
}

TEST_F(ContextTest, ExportReplacesALinkAndLeavesItsTargetAlone) {
    const auto context = CertificateContext::LoadFromPEMFile(AgentFile(), "");
    const std::string elsewhere = folder.str("elsewhere.txt");
    zvtest::WriteFile(elsewhere, "untouched");
    for (const char* name : {"link.pem", "link.der"}) {
        SCOPED_TRACE(name);
        const std::string link = folder.str(name);
        ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
        const DWORD result = std::string(name).find(".der") != std::string::npos
                                 ? context.exportToDERFile(link)
                                 : context.exportToPEMFile(link, "");
        EXPECT_EQ(result, 0u);
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_EQ(certtest::ModeOf(link), 0600u);
        EXPECT_EQ(zvtest::ReadFile(elsewhere), "untouched");
    }
}

TEST_F(ContextTest, AFailedExportLeavesTheTargetAndNoTemporaryFile) {
    const auto context = CertificateContext::LoadFromPEMFile(AgentFile(), "");
    const std::string directory = folder.str("taken");
    fs::create_directory(directory);
    zvtest::WriteFile(directory + "/inside", "kept");
    const auto before = Entries();

    EXPECT_EQ(context.exportToPEMFile(directory, ""), 21u);
    EXPECT_TRUE(zvtest::AnyLogContains("failed to replace file [" + directory + "], errno [21]"));
    EXPECT_EQ(context.exportToDERFile(directory), 21u);
    EXPECT_EQ(zvtest::ReadFile(directory + "/inside"), "kept");
    EXPECT_EQ(Entries(), before);

    const std::string missing = folder.str("missing/Agent.pem");
    zvtest::ClearLog();
    EXPECT_EQ(context.exportToPEMFile(missing, ""), 2u);
    EXPECT_TRUE(zvtest::AnyLogContains("failed to replace file [" + missing + "], errno [2]"));
}

TEST_F(ContextTest, AContextWithoutAKeyExportsTheCertificateOnly) {
    const auto& f = certtest::Get();
    const std::string der = folder.str("agent.der");
    const auto bytes = certtest::DerOf(f.agent.get());
    zvtest::WriteFile(der, std::string(bytes.begin(), bytes.end()));
    const auto context = CertificateContext::LoadFromDERFile(der, "");
    EXPECT_EQ(context.DuplicatePrivateKey(), nullptr);

    const std::string target = folder.str("Agent.pem");
    zvtest::ClearLog();
    EXPECT_EQ(context.exportToPEMFile(target, ""), 0u);
    EXPECT_EQ(zvtest::ReadFile(target), certtest::PemOf(f.agent.get()));
    // Nothing failed: a CA certificate's file holds no key.
    EXPECT_FALSE(zvtest::AnyLogContains("attempt to duplicate empty key"));
    EXPECT_FALSE(zvtest::AnyLogContains("can't export empty EVP_PKEY key"));

    const std::string derOut = folder.str("Agent.der");
    EXPECT_EQ(context.exportToDERFile(derOut), 0u);
    EXPECT_EQ(zvtest::ReadFile(derOut), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(certtest::ModeOf(derOut), 0600u);
}

}  // namespace
