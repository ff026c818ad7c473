#include "certmgmt/CertificateInfo.h"

#include <sstream>

#include "CertMgtX509/x509Helpers.h"
#include "certmgmt/CertificateHelpers.h"
#include "certmgmt/CertificateText.h"
#include "core/logging/logsite.h"

namespace ywCertMgmt {

using zvCertMgtX509::OpenSSLHelpers;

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
    // Every criterion with a text on both sides is compared and, when equal,
    // logged; a difference does not stop the others.
    const auto compare = [&](const utf_string& mine, const utf_string& theirs, bool dropSpace,
                             const char* label) {
        if (mine.empty() || theirs.empty()) return;
        ++compared;
        if (SameCertificateText(mine, theirs, dropSpace)) {
            YW_LOG_VERBOSE << label << theirs << "]";
        } else {
            allEqual = false;
        }
    };
    compare(thumbprint, other.thumbprint, true, "'thumbprint' match [");
    compare(serialNumber, other.serialNumber, true, "'serialnumber' match [");
    compare(subject, other.subject, false, "'issuedto' match [");
    return compared > 0 && allEqual;
}

DWORD certificateinfo::WriteCERFile(const utf_string& file) const {
    return CertificateHelpers::exportToDERFile(file, publicKey, [this] { return subject; });
}

}  // namespace ywCertMgmt
