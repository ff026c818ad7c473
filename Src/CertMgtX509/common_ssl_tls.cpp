// The TLS operations of common_ssl that need no certificate context: the
// only source of this library that includes the networking library. The
// loads from a certificate context are defined with the contexts.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <algorithm>
#include <locale>
#include <memory>

#include "CertMgtX509/OpenSSLOwners.h"
#include "CertMgtX509/common_ssl.h"
#include "CertMgtX509/x509Helpers.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"

namespace zvCertMgtX509 {

namespace {

constexpr HRESULT kLoadFailed = 9;

// Writes one line at the level headed by the prefix instead of the calling
// function's signature.
template <class Write>
void LogWithPrefix(std::uint64_t level, const utf_char* prefix, Write write) {
    if (!ywCore::logger::instance()->is_level_enabled(level)) return;
    ywCore::detail::log_site site(level, false);
    site.stream() << prefix << " - ";
    write(site.stream());
}

bool IsIpLiteral(const utf_string& host) {
    unsigned char address[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

x509SslHelper_t::x509SslHelper_t(X509* certificate) : currentCertificate(certificate) {
    if (currentCertificate == nullptr) return;
    for (const char c : OpenSSLHelpers::x509_fingerprint(currentCertificate)) {
        if (c != ' ') thumbprint += c;
    }
}

x509SslHelper_t::x509SslHelper_t(boost::asio::ssl::verify_context& context)
    : x509SslHelper_t(X509_STORE_CTX_get_current_cert(context.native_handle())) {}

utf_string x509SslHelper_t::GetSubject() const {
    return currentCertificate != nullptr ? OpenSSLHelpers::x509_subject(currentCertificate)
                                         : utf_string();
}


HRESULT common_ssl::SetPeerNameVerification(SSL* session, const utf_string& host) {
    utf_string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    ERR_clear_error();
    X509_VERIFY_PARAM* parameters = session != nullptr ? SSL_get0_param(session) : nullptr;
    bool set = false;
    if (parameters != nullptr && !name.empty() && name.find('\0') == utf_string::npos) {
        set = IsIpLiteral(name) ? X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str()) == 1
                                : X509_VERIFY_PARAM_set1_host(parameters, name.c_str(),
                                                              name.size()) == 1;
    }
    if (!set) {
        YW_LOG_ERROR << "failed to set peer name verification [" << host
                     << "] : " << GetSslErrorText();
        return kLoadFailed;
    }
    YW_LOG_VERBOSE << "verifying peer name [" << host << "]";
    return 0;
}

bool common_ssl::LogCipher(ywCore::logger::log_levels level, SSL* session,
                           const utf_char* prefix) {
    if (!ywCore::logger::instance()->is_level_enabled(level)) return false;
    const SSL_CIPHER* cipher = session != nullptr ? SSL_get_current_cipher(session) : nullptr;
    if (cipher == nullptr) {
        YW_LOG(level) << "cipher is NULL";
        return false;
    }
    const char* name = SSL_CIPHER_get_name(cipher);
    const char* version = SSL_CIPHER_get_version(cipher);
    const OpenSSLTextFinalizer_t description(SSL_CIPHER_description(cipher, nullptr, 0),
                                             &FreeOpenSSLText);
    utf_string text = description.get() != nullptr ? utf_string(description.get()) : utf_string();
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    const auto write = [&](std::ostream& line) {
        line << "handshake info : cipher name [" << (name ? name : "") << "], cipher version ["
             << (version ? version : "") << "], description [" << text << "]";
    };
    LogWithPrefix(level, prefix != nullptr ? prefix : __PRETTY_FUNCTION__, write);
    return true;
}

bool common_ssl::LogCipher(ywCore::logger::log_levels level,
                           const std::function<ssl_st*()>& getSession, const utf_char* prefix) {
    SSL* session = getSession();
    if (session == nullptr) {
        YW_LOG_WARN << "SSL getter failed to return valid SSL* object.";
        return false;
    }
    return LogCipher(level, session, prefix);
}

bool common_ssl::VerifyCaThumbprint(bool preverified, const x509SslHelper_t& helper,
                                    const utf_string& expectedThumbprint) {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    if (helper.currentCertificate == nullptr) {
        YW_LOG_WARN << "X509_STORE_CTX_get_current_cert failed to return valid certificate";
        return false;
    }
    bool decision = false;
    if (expectedThumbprint.empty()) {
        // Nothing pinned: OpenSSL's verdict over the trust store and the
        // peer name decides; nothing is accepted blindly.
        decision = preverified;
    } else if (helper.thumbprint.size() == expectedThumbprint.size()) {
        // Digests are compared in constant time, after folding the case.
        const std::locale locale;
        utf_string presented = helper.thumbprint;
        utf_string expected = expectedThumbprint;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            presented[i] = std::toupper(presented[i], locale);
            expected[i] = std::toupper(expected[i], locale);
        }
        decision = CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
    }
    YW_LOG(decision ? ywCore::logger::verbose : ywCore::logger::warning)
        << "verifying [" << helper.GetSubject() << "], preverified [" << (preverified ? 1 : 0)
        << "], CA thumbprint [" << helper.thumbprint << "], returns [" << (decision ? 1 : 0)
        << "], expected CA thumbprint [" << expectedThumbprint << "]";
    return decision;
}

bool common_ssl::VerifyPeerCaThumbprint(bool preverified,
                                        boost::asio::ssl::verify_context& context,
                                        const utf_string& expectedThumbprint) {
    const x509SslHelper_t helper(context);
    return VerifyCaThumbprint(preverified, helper, expectedThumbprint);
}

}  // namespace zvCertMgtX509
