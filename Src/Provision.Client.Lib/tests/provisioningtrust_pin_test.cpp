// The CA pin an operator writes: the SHA-1 thumbprint or the SHA-256
// fingerprint, in any case, with or without separators, matched against the
// whole digest of a certificate; everything else is no pin at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "CertMgtX509/x509Helpers.h"
#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"
#include "Provision.Client.Lib/tests/provision_cert_fixtures.h"

namespace {

using ProvisionClientLib::CaThumbprintPin;
using Kind = CaThumbprintPin::Kind;
using zvCertMgtX509::OpenSSLHelpers;

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string Separated(const std::string& digits, char separator) {
    std::string text;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        if (!text.empty()) text += separator;
        text += digits.substr(i, 2);
    }
    return text;
}

struct Certificates {
    certtest::PkeyPtr key = certtest::NewRsaKey();
    certtest::X509Ptr ca = provtest::MakeCa("Pin Test CA", 1, key.get());
    certtest::X509Ptr other = provtest::MakeCa("Other CA", 2, key.get());
    std::string sha1 = OpenSSLHelpers::x509_fingerprint(ca.get());
    std::string sha256 = OpenSSLHelpers::x509_sha256_fingerprint(ca.get());
};

const Certificates& Certs() {
    static const Certificates certificates;
    return certificates;
}

TEST(CaThumbprintPin, BothFormsInAnyCaseAndWithSeparatorsPinTheCertificate) {
    const auto& c = Certs();
    const struct {
        const char* label;
        std::string text;
        Kind kind;
    } cases[] = {
        {"SHA-1 as written", c.sha1, Kind::Sha1},
        {"SHA-1 upper case", Upper(c.sha1), Kind::Sha1},
        {"SHA-1 with colons", Separated(c.sha1, ':'), Kind::Sha1},
        {"SHA-1 with blanks", " " + Separated(Upper(c.sha1), ' ') + " ", Kind::Sha1},
        {"SHA-256 as printed", c.sha256, Kind::Sha256},
        {"SHA-256 upper case with colons", Separated(Upper(c.sha256), ':'), Kind::Sha256},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        const CaThumbprintPin pin(k.text);
        EXPECT_EQ(k.kind, pin.GetKind());
        EXPECT_EQ(k.kind == Kind::Sha1 ? c.sha1 : c.sha256, pin.Digits());
        EXPECT_TRUE(pin.Matches(c.ca.get()));
        EXPECT_FALSE(pin.Matches(c.other.get()));
        EXPECT_TRUE(pin.Matches(c.sha1, c.sha256));
        EXPECT_FALSE(pin.Matches(OpenSSLHelpers::x509_fingerprint(c.other.get()),
                                 OpenSSLHelpers::x509_sha256_fingerprint(c.other.get())));
    }
}

TEST(CaThumbprintPin, TextsOfNeitherFormPinNothing) {
    const auto& c = Certs();
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"only blanks", "   "},
        {"SHA-1 one digit short", c.sha1.substr(1)},
        {"SHA-1 one byte short", c.sha1.substr(2)},
        {"SHA-256 one byte long", c.sha256 + "00"},
        {"non-hex digit", "g" + c.sha1.substr(1)},
        {"other separator", Separated(c.sha1, '-')},
        {"between SHA-1 and SHA-256", c.sha256.substr(0, 48)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        const CaThumbprintPin pin(k.text);
        EXPECT_FALSE(pin.IsValid());
        EXPECT_EQ("", pin.Digits());
        EXPECT_FALSE(pin.Matches(c.ca.get()));
        EXPECT_FALSE(pin.Matches(c.sha1, c.sha256));
    }
}

TEST(CaThumbprintPin, AShortenedDigestDoesNotMatch) {
    // Only the whole digest counts: the presented text cut short, or the
    // other kind's digest, is no match.
    const auto& c = Certs();
    EXPECT_FALSE(CaThumbprintPin(c.sha1).Matches(c.sha1.substr(0, 38), c.sha256));
    EXPECT_FALSE(CaThumbprintPin(c.sha256).Matches(c.sha1, c.sha256.substr(0, 40)));
    EXPECT_FALSE(CaThumbprintPin(c.sha256).Matches(c.sha256, c.sha1));
}

}  // namespace
