#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <cctype>
#include <stdexcept>

#include "CertMgtX509/common_ssl.h"
#include "CertMgtX509/x509Helpers.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

namespace {

utf_string LowerCase(utf_string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The one-line form the console verifier shows as well.
utf_string SubjectOf(X509* certificate) {
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    return subject;
}

// The digits of a pin or a presented digest text; false for a character
// that is neither a digit nor a separator.
bool HexDigits(const utf_string& text, std::vector<unsigned char>& bytes) {
    bytes.clear();
    int pending = -1;
    for (const char c : text) {
        if (c == ':' || c == ' ' || c == '\t') continue;
        int value = 0;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else {
            return false;
        }
        if (pending < 0) {
            pending = value;
        } else {
            bytes.push_back(static_cast<unsigned char>(pending * 16 + value));
            pending = -1;
        }
    }
    return pending < 0;
}

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kSha256Size = 32;

}  // namespace

CaThumbprintPin::CaThumbprintPin(const utf_string& text) {
    std::vector<unsigned char> digest;
    if (!HexDigits(text, digest)) return;
    if (digest.size() == kSha1Size) {
        m_kind = Kind::Sha1;
    } else if (digest.size() == kSha256Size) {
        m_kind = Kind::Sha256;
    } else {
        return;
    }
    m_digest = std::move(digest);
}

utf_string CaThumbprintPin::Digits() const {
    static const char digits[] = "0123456789abcdef";
    utf_string text;
    for (const unsigned char byte : m_digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

bool CaThumbprintPin::MatchesDigest(const std::vector<unsigned char>& digest) const {
    return IsValid() && digest.size() == m_digest.size() &&
           CRYPTO_memcmp(digest.data(), m_digest.data(), m_digest.size()) == 0;
}

bool CaThumbprintPin::Matches(X509* certificate) const {
    if (!IsValid() || certificate == nullptr) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD* const kind = m_kind == Kind::Sha1 ? EVP_sha1() : EVP_sha256();
    if (X509_digest(certificate, kind, digest, &length) != 1) return false;
    return MatchesDigest(std::vector<unsigned char>(digest, digest + length));
}

bool CaThumbprintPin::Matches(const utf_string& sha1Thumbprint,
                              const utf_string& sha256Fingerprint) const {
    std::vector<unsigned char> digest;
    if (!IsValid() ||
        !HexDigits(m_kind == Kind::Sha1 ? sha1Thumbprint : sha256Fingerprint, digest)) {
        return false;
    }
    return MatchesDigest(digest);
}

void ProvisioningTrustState::SetTrust(const ProvisioningTrust_t& trust) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_trust = trust;
}

ProvisioningTrust_t ProvisioningTrustState::GetTrust() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_trust;
}

void ProvisioningTrustState::TrustFingerprint(const utf_string& fingerprint) {
    const utf_string folded = LowerCase(fingerprint);
    std::lock_guard<std::mutex> lock(m_lock);
    m_fingerprints.insert(folded);
}

bool ProvisioningTrustState::IsFingerprintTrusted(const utf_string& fingerprint) const {
    const utf_string folded = LowerCase(fingerprint);
    std::lock_guard<std::mutex> lock(m_lock);
    return m_fingerprints.count(folded) != 0;
}

utf_string ProvisioningTrustState::GetRefusal() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_refusal;
}

void ProvisioningTrustState::SetRefusal(const utf_string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_refusal = text;
}

void ProvisioningTrustState::ClearRefusal() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_refusal.clear();
}

ProvisioningTrustVerdict::ProvisioningTrustVerdict(ProvisioningTrustState& state)
    : m_state(state), m_trust(state.GetTrust()), m_pin(m_trust.caThumbprint) {}

void ProvisioningTrustVerdict::PrepareContext(boost::asio::ssl::context& context) {
    if (!m_trust.caThumbprint.empty() && !m_pin.IsValid()) {
        // A pin that no certificate could carry would only show as a failed
        // handshake: say what is wrong with it instead.
        const utf_string text = "provisionCaThumbprint [" + m_trust.caThumbprint +
                                "] is no certificate thumbprint: give the SHA-1 thumbprint (40 "
                                "hexadecimal digits) or the SHA-256 fingerprint (64 hexadecimal "
                                "digits), with or without colons";
        YW_LOG_ERROR << text;
        m_state.SetRefusal(text);
        m_outcome.store(Outcome::Refused);
        throw std::runtime_error(text);
    }
    if (!m_trust.caThumbprint.empty() || m_trust.caFile.empty()) return;
    // Opening a FIFO without a writer blocks until one comes, which would
    // hold the connection for ever: only a regular file (or a missing one,
    // which OpenSSL reports) reaches OpenSSL.
    boost::system::error_code ec;
    const boost::filesystem::file_status status = boost::filesystem::status(m_trust.caFile, ec);
    utf_string reason;
    if (boost::filesystem::exists(status) && !boost::filesystem::is_regular_file(status)) {
        reason = "not a regular file";
    } else {
        ERR_clear_error();
        if (SSL_CTX_load_verify_file(context.native_handle(), m_trust.caFile.c_str()) == 1) {
            YW_LOG_VERBOSE << "provisioning CA file [" << m_trust.caFile << "] loaded";
            return;
        }
        reason = zvCertMgtX509::common_ssl::GetSslErrorText();
    }
    const utf_string text = "cannot load provisioning CA file [" + m_trust.caFile + "]: " + reason;
    YW_LOG_ERROR << text;
    m_state.SetRefusal(text);
    m_outcome.store(Outcome::Refused);
    throw std::runtime_error(text);
}

bool ProvisioningTrustVerdict::Verify(bool preverified, boost::asio::ssl::verify_context& context) {
    const bool accepted = Decide(preverified, context);
    if (!accepted) m_outcome.store(Outcome::Refused);
    return accepted;
}

bool ProvisioningTrustVerdict::Decide(bool preverified, boost::asio::ssl::verify_context& context) {
    X509_STORE_CTX* const store = context.native_handle();
    const bool atLeaf = X509_STORE_CTX_get_error_depth(store) == 0;
    if (!m_trust.caThumbprint.empty()) {
        if (!DecidePinned(preverified, context)) return false;
        if (atLeaf) m_outcome.store(Outcome::Trusted);
        return true;
    }

    X509* const certificate = X509_STORE_CTX_get_current_cert(store);
    if (certificate == nullptr) {
        YW_LOG_WARN << "X509_STORE_CTX_get_current_cert failed to return valid certificate";
        return false;
    }
    // OpenSSL goes on after a failure the callback lets through and calls
    // again, the leaf last: a later success does not undo an earlier failure.
    if (!preverified && !m_failed) {
        m_failed = true;
        m_firstError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    }
    if (!atLeaf) return true;
    if (!m_failed) {
        m_outcome.store(Outcome::Trusted);
        return true;
    }

    const utf_string fingerprint =
        zvCertMgtX509::OpenSSLHelpers::x509_sha256_fingerprint(certificate);
    const utf_string subject = SubjectOf(certificate);
    if (m_state.IsFingerprintTrusted(fingerprint)) {
        if (m_outcome.exchange(Outcome::Trusted) != Outcome::Trusted) {
            YW_LOG_INFO << "provisioning server [" << subject
                        << "] trusted by its SHA-256 fingerprint [" << fingerprint << "]";
        }
        return true;
    }
    if (m_trust.allowUnverified) {
        if (m_outcome.exchange(Outcome::AdmittedUnverified) != Outcome::AdmittedUnverified) {
            YW_LOG_WARN << "accepting unverified provisioning server [" << subject
                        << "], SHA-256 fingerprint [" << fingerprint
                        << "] (allowUnverifiedProvisioningServer)";
        }
        return true;
    }
    // The exact pin wants every presented certificate to carry it: only a
    // server that presents its certificate alone can be pinned by it.
    const STACK_OF(X509)* const presented = X509_STORE_CTX_get0_untrusted(store);
    const bool pinnable = presented == nullptr || sk_X509_num(presented) <= 1;
    const utf_string text = "provisioning server certificate is not trusted: subject [" + subject +
                            "], SHA-256 fingerprint [" + fingerprint + "], error [" + m_firstError +
                            "]; pass provisionCaFile=<CA PEM file>" +
                            (pinnable ? " or provisionCaThumbprint=" + fingerprint : utf_string()) +
                            ", or run -reprovision on a console";
    YW_LOG_ERROR << text;
    m_state.SetRefusal(text);
    return false;
}

bool ProvisioningTrustVerdict::DecidePinned(bool preverified,
                                            boost::asio::ssl::verify_context& context) {
    X509* const certificate = X509_STORE_CTX_get_current_cert(context.native_handle());
    bool accepted = false;
    if (m_pin.GetKind() == CaThumbprintPin::Kind::Sha1) {
        // The thumbprint check the agent's other pinned peers get.
        accepted =
            zvCertMgtX509::common_ssl::VerifyPeerCaThumbprint(preverified, context, m_pin.Digits());
    } else if (certificate == nullptr) {
        YW_LOG_WARN << "X509_STORE_CTX_get_current_cert failed to return valid certificate";
    } else {
        accepted = m_pin.Matches(certificate);
        YW_LOG(accepted ? ywCore::logger::verbose : ywCore::logger::warning)
            << "verifying [" << SubjectOf(certificate) << "], preverified ["
            << (preverified ? 1 : 0) << "], SHA-256 fingerprint ["
            << zvCertMgtX509::OpenSSLHelpers::x509_sha256_fingerprint(certificate) << "], returns ["
            << (accepted ? 1 : 0) << "], expected SHA-256 fingerprint [" << m_pin.Digits() << "]";
    }
    if (accepted || certificate == nullptr) return accepted;
    const utf_string text =
        "provisioning server certificate does not carry the pinned thumbprint: subject [" +
        SubjectOf(certificate) + "], SHA-1 thumbprint [" +
        zvCertMgtX509::OpenSSLHelpers::x509_fingerprint(certificate) + "], SHA-256 fingerprint [" +
        zvCertMgtX509::OpenSSLHelpers::x509_sha256_fingerprint(certificate) +
        "], pinned provisionCaThumbprint [" + m_trust.caThumbprint + "]";
    YW_LOG_ERROR << text;
    m_state.SetRefusal(text);
    return false;
}

}  // namespace ProvisionClientLib
