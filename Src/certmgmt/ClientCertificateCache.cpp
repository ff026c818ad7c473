#include "certmgmt/ClientCertificateCache.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <vector>

#include "CertMgtX509/OpenSSLOwners.h"
#include "CertMgtX509/common_ssl.h"
#include "CertMgtX509/x509Helpers.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/CertificateContext.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ywCertMgmt {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr const char* kSource = "Src/ywcertmgmt/ClientCertificateCache";
constexpr DWORD kCacheFailure = 9;

// Overwrites encoded key bytes before their buffer is released.
class WipedBytes {
public:
    explicit WipedBytes(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {}
    ~WipedBytes() {
        if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    std::size_t size() const noexcept { return m_bytes.size(); }

private:
    std::vector<unsigned char> m_bytes;
};

}  // namespace

clientcertificatecache::clientcertificatecache() {
    try {
        initialize();
    } catch (...) {
        YW_LOG_ERROR << "exception";
        clear();
        throw;
    }
}

clientcertificatecache::~clientcertificatecache() {
    se_exception_initializer guard;
    try {
        clear();
    } catch (...) {
        guard.HandleCurrentException(kSource, 66);
    }
}

void clientcertificatecache::initialize() {
    try {
        Lock lock(m_lock);
        se_exception_initializer guard;
        try {
            const CertificateAgentConfig* settings = CertificateAgentConfig::instance();
            _thisservers_deviceid = settings->GetDeviceID();
            if (_thisservers_deviceid.empty()) {
                // The state of an agent that is not provisioned yet: there is
                // no certificate of its own to load.
                YW_LOG_INFO << "deviceID empty, cannot proceed to create certificate data";
                return;
            }
            _thisservers_subjectname = settings->GetCertSubject();
            _thisservers_casubjectname = settings->GetCaCertSubject();

            CertificateData_t agent = settings->GetAgentCertificateData();
            agent.subject = _thisservers_subjectname;
            Load(_thisservers_subjectname, agent);

            CertificateData_t authority = settings->GetCaCertificateData();
            authority.subject = _thisservers_casubjectname;
            Load(_thisservers_casubjectname, authority);
        } catch (...) {
            guard.HandleCurrentException(kSource, 206);
        }
        if (guard.size() != 0) YW_LOG_ERROR << "failed with exception: " << guard.GetErrorText();
    } catch (...) {
        // Nothing leaves: not even a failure to write the log line.
    }
}

void clientcertificatecache::Load(const utf_string& subject, const CertificateData_t& reference) {
    const CertificateContext context(reference);
    // The copy is complete before the entry is touched.
    AutoCertContext_t copy(CloneCertificateContext(*context.GetCertContext().get()));
    _certificates[subject] = std::move(copy);
}

void clientcertificatecache::reinitialize() {
    Lock lock(m_lock);
    clear();
    initialize();
}

void clientcertificatecache::clear() {
    Lock lock(m_lock);
    _certificates.clear();
}

bool clientcertificatecache::hascertificates() {
    Lock lock(m_lock);
    return !_certificates.empty();
}

AutoCertContext_t clientcertificatecache::getcertificatecontext(const utf_string& subject) {
    Lock lock(m_lock);
    const auto found = _certificates.find(subject);
    if (found == _certificates.end()) {
        const utf_string text = "failed to find certificate for [" + subject + "]";
        YW_LOG_WARN << text;
        throw ywException(kCacheFailure, text);
    }
    if (!found->second) return AutoCertContext_t(nullptr);
    return AutoCertContext_t(CloneCertificateContext(*found->second.get()));
}

AutoCertContext_t clientcertificatecache::getthisserverscertificatecontext() {
    Lock lock(m_lock);
    return getcertificatecontext(_thisservers_subjectname);
}

AutoCertContext_t clientcertificatecache::getthisserverscacertificatecontext() {
    Lock lock(m_lock);
    return getcertificatecontext(_thisservers_casubjectname);
}

utf_string clientcertificatecache::getthisserverssubjectname() {
    Lock lock(m_lock);
    return _thisservers_subjectname;
}

utf_string clientcertificatecache::getthisserverscasubjectname() {
    Lock lock(m_lock);
    return _thisservers_casubjectname;
}

utf_string clientcertificatecache::getthisserversdeviceid() {
    Lock lock(m_lock);
    return _thisservers_deviceid;
}

bool clientcertificatecache::ValidateCertificate(const AutoCertContext_t& context) {
    if (!context) {
        YW_LOG_WARN << "certificate context is NULL";
        return false;
    }
    // A view of the caller's record: nothing is copied.
    const CertificateContext view(AutoCertContext_t(context.get(), false));
    const zvCertMgtX509::EvpPkeyFinalizer_t key(view.DuplicatePrivateKey(), &EVP_PKEY_free);
    const WipedBytes encoded(zvCertMgtX509::OpenSSLHelpers::EVP_PKEY_to_DER(key.get()));
    bool usable = encoded.size() > 0;
    // A key that belongs to another certificate would fail every handshake.
    if (usable && X509_check_private_key(context.certificate(), key.get()) != 1) {
        const utf_string sslError = zvCertMgtX509::common_ssl::GetSslErrorText();
        YW_LOG_WARN << "private key doesn't match certificate, SSLERROR [" << sslError << "]";
        usable = false;
    }
    if (usable) {
        YW_LOG_INFO << "key size [" << encoded.size() << "], returns flag [" << 1 << "]";
    } else {
        YW_LOG_WARN << "key size [" << encoded.size() << "], returns flag [" << 0 << "]";
    }
    return usable;
}

bool clientcertificatecache::CheckCertificate(const utf_string& deviceId, bool sslDisabled,
                                              bool required) {
    if (sslDisabled) {
        YW_LOG_VERBOSE << "read device ID [" << deviceId
                       << "], SSL was disabled by command line option";
        return false;
    }
    utf_string subject;
    {
        se_exception_initializer guard;
        try {
            YW_LOG_VERBOSE << "read device ID [" << deviceId << "], required ["
                           << (required ? 1 : 0) << "]";
            subject = getthisserverssubjectname();
        } catch (...) {
            guard.HandleCurrentException(kSource, 439);
            return false;
        }
        if (subject.empty()) return false;
        try {
            YW_LOG_VERBOSE << "expecting to use certificate with Subject [" << subject << "]";
        } catch (...) {
            guard.HandleCurrentException(kSource, 439);
        }
    }

    bool usable = false;
    {
        se_exception_initializer guard;
        try {
            const AutoCertContext_t context = getthisserverscertificatecontext();
            usable = context && ValidateCertificate(context);
        } catch (...) {
            guard.HandleCurrentException(kSource, 455);
            usable = false;
        }
    }
    if (!usable && required) {
        const utf_string text = "Failed to load certificate with Subject [" + subject + "]";
        YW_LOG_ERROR << text;
        throw w32_exception(text, kCacheFailure);
    }
    return usable;
}

utf_string clientcertificatecache::createserverfullsicspn(const utf_string& deviceId) {
    Lock lock(m_lock);
    YW_LOG_VERBOSE << "called for deviceid: " << deviceId
                   << ", _thisservers_casubjectname: " << _thisservers_casubjectname
                   << ", _thisservers_subjectname: " << _thisservers_subjectname;
    if (_certificates.find(_thisservers_casubjectname) == _certificates.end()) {
        YW_LOG_ERROR << "failed to find CA certificate for " << _thisservers_casubjectname;
        throw ywException(kCacheFailure,
                          "clientcertificatecache::createserverfullsicspn() cannot find the CA "
                          "certificate in cache for this servers deviceid. Server is not "
                          "provisioned.");
    }
    if (_certificates.find(_thisservers_subjectname) == _certificates.end()) {
        YW_LOG_ERROR << "failed to find certificate for " << _thisservers_subjectname;
        throw ywException(kCacheFailure,
                          "clientcertificatecache::createserverfullsicspn() cannot find the "
                          "certificate in the cache for this servers deviceid. Server is not "
                          "provisioned.");
    }
    const utf_string result = "fullsic:\\<CN=" + _thisservers_casubjectname +
                              ">\\<CN=" + CertificateAgentConfig::MakeServerSubjectName(deviceId) +
                              ">";
    YW_LOG_VERBOSE << "fullsic is [" << result << "]";
    return result;
}

utf_string clientcertificatecache::createthisserversfullsicspn() {
    Lock lock(m_lock);
    YW_LOG_VERBOSE << "_thisservers_casubjectname: " << _thisservers_casubjectname
                   << ", _thisservers_subjectname: " << _thisservers_subjectname;
    if (_certificates.find(_thisservers_subjectname) == _certificates.end()) {
        YW_LOG_ERROR << "failed to find certificate for " << _thisservers_subjectname;
        throw ywException(kCacheFailure,
                          "clientcertificatecache::createthisserversfullsicspn() cannot find the "
                          "certificate in the cache for this servers deviceid. Server is not "
                          "provisioned.");
    }
    const AutoCertContext_t copy = getcertificatecontext(_thisservers_subjectname);
    const utf_string result = GeneratePrincipalName(copy);
    YW_LOG_INFO << "fullsic is " << result;
    return result;
}

utf_string clientcertificatecache::GeneratePrincipalName(const AutoCertContext_t& context) {
    if (!context) {
        const utf_string text = "failed with invalid (NULL) certificate context";
        YW_LOG_INFO << text;
        throw ywException(kCacheFailure, text);
    }
    const utf_string result;
    YW_LOG_INFO << "fullsic is [" << result << "].";
    return result;
}

}  // namespace ywCertMgmt
