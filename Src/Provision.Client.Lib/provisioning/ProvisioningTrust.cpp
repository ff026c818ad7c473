#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"

#include <openssl/err.h>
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

}  // namespace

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
    : m_state(state), m_trust(state.GetTrust()) {}

void ProvisioningTrustVerdict::PrepareContext(boost::asio::ssl::context& context) {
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
        if (!zvCertMgtX509::common_ssl::VerifyPeerCaThumbprint(preverified, context,
                                                               m_trust.caThumbprint)) {
            return false;
        }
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
    const utf_string text = "provisioning server certificate is not trusted: subject [" + subject +
                            "], SHA-256 fingerprint [" + fingerprint + "], error [" + m_firstError +
                            "]; pass provisionCaFile=<CA PEM file> or "
                            "provisionCaThumbprint=<thumbprint>, or run -reprovision on a console";
    YW_LOG_ERROR << text;
    m_state.SetRefusal(text);
    return false;
}

}  // namespace ProvisionClientLib
