#include "certmgmt/CertificateInfo.h"

#include <locale>
#include <sstream>

#include "CertMgtX509/x509Helpers.h"
#include "certmgmt/CertificateHelpers.h"
#include "core/logging/logsite.h"
#include "core/settings/fileutils.h"

namespace ywCertMgmt {

namespace {

using zvCertMgtX509::OpenSSLHelpers;

// Equal after upper-casing in the C locale; with `dropSpace`, white space
// does not count.
bool SameText(const utf_string& a, const utf_string& b, bool dropSpace) {
    const auto keep = [dropSpace](const utf_string& text) {
        utf_string kept;
        for (const char c : text) {
            if (!dropSpace || !ywCore::IsSpace(static_cast<unsigned char>(c))) kept += c;
        }
        return kept;
    };
    const utf_string left = keep(a);
    const utf_string right = keep(b);
    if (left.size() != right.size()) return false;
    const std::locale& classic = std::locale::classic();
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (std::toupper(left[i], classic) != std::toupper(right[i], classic)) return false;
    }
    return true;
}

}  // namespace

certificateinfo::certificateinfo(const AutoCertContext_t& record, bool keepCopy) {
    Initialize(record, keepCopy);
}

bool certificateinfo::Initialize(const AutoCertContext_t& record, bool keepCopy) {
    context.reset();
    if (!record) return false;
    if (keepCopy) context = AutoCertContext_t(CloneCertificateContext(*record.get()));
    X509* certificate = record.certificate();
    subject = OpenSSLHelpers::x509_subject(certificate);
    issuer = OpenSSLHelpers::x509_issuer(certificate);
    serialNumber = OpenSSLHelpers::x509_serial_number(certificate);
    thumbprint = OpenSSLHelpers::x509_fingerprint(certificate);
    publicKey = OpenSSLHelpers::X509_to_DER(certificate);
    return !serialNumber.empty();
}

utf_string certificateinfo::ToString() const {
    std::ostringstream text;
    text << "Subject [" << subject << "], Issued by [" << issuer << "], Serial [" << serialNumber
         << "], Thumbprint [" << thumbprint << "], Public Key Size [" << publicKey.size() << "]";
    return text.str();
}

bool certificateinfo::IsMatch(const certificateinfo& other) const {
    if (!publicKey.empty() && publicKey == other.publicKey) {
        YW_LOG_VERBOSE << "'public key' match: " << other.ToString();
        return true;
    }
    int compared = 0;
    bool allEqual = true;
    if (!thumbprint.empty() && !other.thumbprint.empty()) {
        ++compared;
        if (SameText(thumbprint, other.thumbprint, true)) {
            YW_LOG_VERBOSE << "'thumbprint' match [" << other.thumbprint << "]";
        } else {
            allEqual = false;
        }
    }
    if (!serialNumber.empty() && !other.serialNumber.empty()) {
        ++compared;
        if (SameText(serialNumber, other.serialNumber, true)) {
            YW_LOG_VERBOSE << "'serialnumber' match [" << other.serialNumber << "]";
        } else {
            allEqual = false;
        }
    }
    if (!subject.empty() && !other.subject.empty()) {
        ++compared;
        if (SameText(subject, other.subject, false)) {
            YW_LOG_VERBOSE << "'issuedto' match [" << other.subject << "]";
        } else {
            allEqual = false;
        }
    }
    return compared > 0 && allEqual;
}

DWORD certificateinfo::WriteCERFile(const utf_string& file) const {
    return CertificateHelpers::exportToDERFile(file, publicKey, [this] { return subject; });
}

}  // namespace ywCertMgmt
