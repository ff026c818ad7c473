// The inspected form of a certificate and the matching rule that finding and
// deleting store certificates rely on.
#include "certmgmt/CertificateInfo.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "CertMgtX509/tests/cert_fixtures.h"
#include "CertMgtX509/x509Helpers.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using ywCertMgmt::AutoCertContext_t;
using ywCertMgmt::certificateinfo;

// An owning record of references to the fixture objects.
AutoCertContext_t Record(X509* certificate, EVP_PKEY* key = nullptr,
                         std::vector<X509*> chain = {}) {
    auto record = std::make_unique<ywCertMgmt::CertContext_t>();
    record->certificate = ywCertMgmt::AutoCertContext_X509_t(certtest::Ref(certificate));
    if (key != nullptr) record->privateKey = ywCertMgmt::Auto_EVP_PKEY_t(certtest::Ref(key));
    if (!chain.empty()) {
        record->chain = ywCertMgmt::AutoCertContext_STACK_X509_t(sk_X509_new_null());
        for (X509* c : chain) sk_X509_push(record->chain.get(), certtest::Ref(c));
    }
    return AutoCertContext_t(record.release());
}

certificateinfo Pattern(const std::string& thumbprint, const std::string& serial,
                        const std::string& subject) {
    certificateinfo pattern;
    pattern.thumbprint = thumbprint;
    pattern.serialNumber = serial;
    pattern.subject = subject;
    return pattern;
}

class CertificateInfoTest : public zvtest::FreshLogCaptureTest {};

TEST_F(CertificateInfoTest, FilledFromTheCertificate) {
    const auto& f = certtest::Get();
    using zvCertMgtX509::OpenSSLHelpers;
    const AutoCertContext_t record = Record(f.agent.get(), f.agentKey.get(), {f.ca.get()});
    certificateinfo info;
    EXPECT_TRUE(info.Initialize(record, false));
    EXPECT_EQ(info.subject, "Agent");
    EXPECT_EQ(info.issuer, OpenSSLHelpers::x509_issuer(f.agent.get()));
    EXPECT_EQ(info.serialNumber, "c0ffee");
    EXPECT_EQ(info.thumbprint, OpenSSLHelpers::x509_fingerprint(f.agent.get()));
    EXPECT_EQ(info.publicKey, certtest::DerOf(f.agent.get()));
    EXPECT_FALSE(info.context);
    EXPECT_EQ(info.ToString(), "Subject [Agent], Issued by [" + info.issuer +
                                   "], Serial [c0ffee], "
                                   "Thumbprint [" +
                                   info.thumbprint + "], Public Key Size [" +
                                   std::to_string(info.publicKey.size()) + "]");

    // A kept copy is the object's own and outlives what it was copied from.
    std::unique_ptr<certificateinfo> copy;
    {
        const certificateinfo kept(record, true);
        ASSERT_TRUE(kept.context);
        EXPECT_NE(kept.context.certificate(), record.certificate());
        copy = std::make_unique<certificateinfo>(kept);
        EXPECT_NE(copy->context.certificate(), kept.context.certificate());
    }
    EXPECT_TRUE(certtest::SameCertificate(copy->context.certificate(), f.agent.get()));
    EXPECT_EQ(EVP_PKEY_eq(copy->context.privateKey(), f.agentKey.get()), 1);
    EXPECT_EQ(sk_X509_num(copy->context.chain()), 1);

    // An empty context: false, the texts stay, the held copy goes.
    EXPECT_FALSE(copy->Initialize(AutoCertContext_t(), true));
    EXPECT_EQ(copy->subject, "Agent");
    EXPECT_FALSE(copy->context);

    EXPECT_EQ(certificateinfo().ToString(),
              "Subject [], Issued by [], Serial [], Thumbprint [], Public Key Size [0]");
}

TEST_F(CertificateInfoTest, MatchingRule) {
    const auto& f = certtest::Get();
    const certificateinfo agent(Record(f.agent.get()), false);
    const certificateinfo ca(Record(f.ca.get()), false);
    std::string spaced;
    for (std::size_t i = 0; i < agent.thumbprint.size(); i += 2) {
        spaced += (i ? " " : "") + agent.thumbprint.substr(i, 2);
    }
    std::string upper = agent.thumbprint;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    certificateinfo upperAgent = agent;
    upperAgent.thumbprint = upper;
    certificateinfo relabelled = ca;  // the CA's bytes under the agent's texts
    relabelled.subject = agent.subject;
    relabelled.serialNumber = agent.serialNumber;
    relabelled.thumbprint = agent.thumbprint;
    certificateinfo otherTexts = agent;  // the agent's bytes under other texts
    otherTexts.subject = "Someone else";
    otherTexts.thumbprint = "00";
    certificateinfo agentBytesOnly;
    agentBytesOnly.publicKey = agent.publicKey;

    const struct {
        const char* name;
        certificateinfo pattern;
        const certificateinfo& candidate;
        bool match;
    } cases[] = {
        {"thumbprint with blanks, other case", Pattern(spaced, "", ""), upperAgent, true},
        {"thumbprint equal, serial differs", Pattern(agent.thumbprint, "01", ""), agent, false},
        {"serial with white space", Pattern("", " c0 ff ee\t", ""), agent, true},
        {"nothing to compare", certificateinfo(), certificateinfo(), false},
        {"other bytes, no texts", agentBytesOnly, ca, false},
        {"bytes decide first", agent, otherTexts, true},
        {"bytes differ, texts equal", relabelled, agent, true},
        {"subject in other case", Pattern("", "", "AGENT"), agent, true},
        {"subject with a blank", Pattern("", "", "Agent "), agent, false},
        {"white space only thumbprints", Pattern(" ", "", ""), Pattern("\t ", "", ""), true},
        {"subject matches, thumbprint not", Pattern(ca.thumbprint, "", "Agent"), agent, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.pattern.IsMatch(c.candidate), c.match) << c.name;
    }
    // An empty pattern matches nothing, not even a copy of itself.
    const certificateinfo none;
    const certificateinfo noneCopy = none;
    EXPECT_FALSE(none.IsMatch(noneCopy));

    zvtest::ClearLog();
    EXPECT_FALSE(Pattern(agent.thumbprint, "01", "").IsMatch(agent));
    EXPECT_TRUE(zvtest::AnyLogContains("'thumbprint' match [" + agent.thumbprint + "]"));
    EXPECT_FALSE(zvtest::AnyLogContains("'serialnumber' match ["));
    EXPECT_TRUE(agentBytesOnly.IsMatch(agent));
    EXPECT_TRUE(zvtest::AnyLogContains("'public key' match: " + agent.ToString()));
}

TEST_F(CertificateInfoTest, WritesTheDerBytes) {
    const auto& f = certtest::Get();
    zvtest::TempFolder folder("certificateinfo_test");
    const certificateinfo info(Record(f.agent.get()), false);
    const std::string path = folder.str("agent.cer");
    EXPECT_EQ(info.WriteCERFile(path), 0u);
    const auto der = certtest::DerOf(f.agent.get());
    EXPECT_EQ(zvtest::ReadFile(path), std::string(der.begin(), der.end()));
    // Nothing to write.
    EXPECT_EQ(certificateinfo().WriteCERFile(folder.str("none.cer")), 14u);
}

}  // namespace
