// Listing and deleting the certificates of a store.
#include "certmgmt/CertificateEnumerator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <set>
#include <string>

#include "CertMgtX509/tests/cert_fixtures.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using ywCertMgmt::certificateenumerator;
using ywCertMgmt::certificateinfo;
namespace fs = boost::filesystem;

class EnumeratorTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        fs::create_directories(Path());
    }
    void TearDown() override {
        boost::system::error_code ec;
        fs::remove_all(Path(), ec);
        zvtest::FreshLogCaptureTest::TearDown();
    }
    static std::string Name() { return "zvtest-enumerate-" + std::to_string(::getpid()); }
    static fs::path Path() { return fs::path(zv::directories::GetProgramDirectory()) / Name(); }
    static void Write(const std::string& name, const std::string& content) {
        zvtest::WriteFile((Path() / name).string(), content);
    }
    static std::set<std::string> Subjects(const certificateenumerator::list_t& list) {
        std::set<std::string> subjects;
        for (const auto& info : list) subjects.insert(info.subject);
        return subjects;
    }

    zvtest::TempFolder outside{"enumerator_test"};
};

TEST_F(EnumeratorTest, ListsPemCertificatesAndSkipsTheRest) {
    const auto& f = certtest::Get();
    Write("agent.pem", certtest::PemOf(f.agent.get()) + certtest::PemOf(f.agentKey.get()));
    Write("one.pem", certtest::PemOf(f.chainOne.get()));
    const auto der = certtest::DerOf(f.chainTwo.get());
    Write("two.der", std::string(der.begin(), der.end()));
    Write("notes.txt", "not a certificate");
    fs::create_directory(Path() / "sub");
    zvtest::WriteFile((Path() / "sub" / "ca.pem").string(), certtest::PemOf(f.ca.get()));
    zvtest::WriteFile(outside.str("linked.pem"), certtest::PemOf(f.chainTwo.get()));
    fs::create_symlink(outside.str("linked.pem"), Path() / "linked.pem");

    certificateenumerator enumerator;
    certificateenumerator::list_t list(1);  // an entry from before stays
    enumerator.enumerateall(Name(), list, 0x21000);
    ASSERT_EQ(list.size(), 4u);
    list.pop_front();
    EXPECT_EQ(Subjects(list), (std::set<std::string>{"Agent", "Chain One", "Chain Two"}));
    for (const auto& info : list) EXPECT_FALSE(info.context);

    // The two files that are no PEM certificates are logged and skipped.
    const auto failures = zvtest::LinesContaining("exception, message [");
    EXPECT_EQ(failures.size(), 2u);
    for (const auto& line : failures) EXPECT_EQ(line.level, ywCore::logger::error);
    EXPECT_TRUE(zvtest::AnyLogContains("attempting to read file [\"" + (Path() / "one.pem").string() +
                                       "\"], status ["));

    // With the keep flag each record holds the certificate and its key.
    enumerator.keep = true;
    certificateenumerator::list_t kept;
    enumerator.enumerate(Name(), kept, ywCertMgmt::CertificateSubjectComparer("AGENT"), 0);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(certtest::SameCertificate(kept.front().context.certificate(), f.agent.get()));
    EXPECT_EQ(EVP_PKEY_eq(kept.front().context.privateKey(), f.agentKey.get()), 1);
}

TEST_F(EnumeratorTest, EncryptedKeysOpenWithThePassword) {
    const auto& f = certtest::Get();
    const certtest::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PKCS8PrivateKey(bio.get(), f.agentKey.get(), EVP_aes_256_cbc(), nullptr, 0,
                                  nullptr, const_cast<char*>("store pw"));
    Write("agent.pem", certtest::PemOf(f.agent.get()) + certtest::BioText(bio.get()));
    certificateenumerator enumerator;
    enumerator.keep = true;
    enumerator.password = ywCore::securestring("store pw");
    certificateenumerator::list_t list;
    enumerator.enumerateall(Name(), list, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(EVP_PKEY_eq(list.front().context.privateKey(), f.agentKey.get()), 1);
    // The clear text is gone after the walk.
    EXPECT_TRUE(enumerator.password.str().empty());
}

TEST_F(EnumeratorTest, DeletesMatchingFilesAndLinksThemselves) {
    const auto& f = certtest::Get();
    Write("a.pem", certtest::PemOf(f.chainOne.get()));
    Write("b.pem", certtest::PemOf(f.chainOne.get()));
    Write("c.pem", certtest::PemOf(f.chainTwo.get()));
    zvtest::WriteFile(outside.str("agent.pem"), certtest::PemOf(f.agent.get()));
    fs::create_symlink(outside.str("agent.pem"), Path() / "agent.pem");

    certificateenumerator enumerator;
    certificateinfo criteria;
    criteria.serialNumber = "11";
    EXPECT_EQ(enumerator.deletecertificate(Name(), criteria, 0), 2u);
    EXPECT_FALSE(fs::exists(Path() / "a.pem"));
    EXPECT_FALSE(fs::exists(Path() / "b.pem"));
    EXPECT_TRUE(fs::exists(Path() / "c.pem"));
    EXPECT_TRUE(zvtest::AnyLogContains("deleted certificate in store [" + Path().string() +
                                       "], current cert name is [Chain One], serial number [11]"));

    EXPECT_EQ(enumerator.deletecertificatebysubject(Name(), "agent", 0), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path() / "agent.pem")));
    EXPECT_TRUE(fs::exists(outside.str("agent.pem")));
    EXPECT_EQ(enumerator.deletecertificatebysubject(Name(), "Chain Tw", 0), 0u);
    EXPECT_EQ(enumerator.deletecertificatefromstore(Name(), ywCertMgmt::MatchAll(), 0), 1u);
}

TEST_F(EnumeratorTest, AStoreThatCannotBeListedThrows) {
    certificateenumerator enumerator;
    certificateenumerator::list_t list;
    EXPECT_THROW(enumerator.enumerateall(Name() + "-missing", list, 0), fs::filesystem_error);
    EXPECT_THROW(enumerator.deletecertificatebysubject(Name() + "-missing", "x", 0),
                 fs::filesystem_error);
    EXPECT_THROW(enumerator.enumerateall("../" + Name(), list, 0), w32_exception);
    EXPECT_TRUE(list.empty());
}

TEST_F(EnumeratorTest, SubjectComparer) {
    certificateinfo candidate;
    candidate.subject = "Yarrowen Server (A1)";
    const struct {
        const char* subject;
        bool match;
    } cases[] = {
        {"yarrowen server (a1)", true},
        {"Yarrowen Server (A1)", true},
        {"Yarrowen Server (A1) ", false},
        {"Yarrowen Server", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ywCertMgmt::CertificateSubjectComparer(c.subject).IsMatch(candidate), c.match)
            << c.subject;
    }
    EXPECT_TRUE(ywCertMgmt::CertificateSubjectComparer("").IsMatch(certificateinfo()));
    EXPECT_TRUE(ywCertMgmt::MatchAll().IsMatch(certificateinfo()));
}

}  // namespace
