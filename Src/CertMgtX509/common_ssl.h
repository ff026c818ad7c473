#pragma once
// Shared TLS and OpenSSL helpers of certificate management: the error text
// of OpenSSL, certificates and keys into TLS contexts, the cipher log line,
// and the checks of a peer's certificate. The header stays free of the
// networking library, so that code without sockets can use it; only the
// source that defines the TLS operations includes it. Stateless; any thread.
#include <openssl/types.h>

#include <functional>

#include "core/base/types.h"
#include "core/logging/logger.h"

namespace boost {
namespace asio {
namespace ssl {
class context;
class verify_context;
}  // namespace ssl
}  // namespace asio
}  // namespace boost

namespace ywCertMgmt {
class CertificateContext;
}

namespace zvCertMgtX509 {

// What the thumbprint check needs of one step of certificate verification;
// made on the stack for one verification callback.
struct x509SslHelper_t {
    // The certificate the verify context is examining (borrowed; may be
    // null), and its thumbprint without spaces (empty without certificate).
    explicit x509SslHelper_t(boost::asio::ssl::verify_context& context);
    explicit x509SslHelper_t(X509* certificate);

    utf_string GetSubject() const;

    X509* currentCertificate = nullptr;
    utf_string thumbprint;
};

class common_ssl {
public:
    // Every error OpenSSL has queued for the calling thread, oldest first,
    // each in OpenSSL's standard form followed by ";"; empties the queue.
    // Empty when nothing is queued. Call it right after the failing call, on
    // the same thread.
    static utf_string GetSslErrorText();

    // Load operations: 0, or 9 with the failure logged. The certificate goes
    // in before the key, which is checked against it.
    //
    // The certificate the context presents. A certificate refused only
    // because its signature digest is too weak for the context's security
    // level is tried once more at level 0 (with a warning); the minimum
    // protocol version stays, and a retry that fails restores the level.
    static HRESULT loadCertificate(boost::asio::ssl::context& context,
                                   const ywCertMgmt::CertificateContext& certificate);
    // A trust anchor for the peer verification of the context's sessions.
    static HRESULT loadPeerCertificate(boost::asio::ssl::context& context,
                                       const ywCertMgmt::CertificateContext& certificate);
    static HRESULT loadPrivateKey(boost::asio::ssl::context& context,
                                  const ywCertMgmt::CertificateContext& certificate);

    // Has the session's peer certificate checked against the host: an IPv4
    // or IPv6 literal (brackets removed) as an IP address, anything else as
    // a host name. 0, or 9 for an empty host or a failure.
    static HRESULT SetPeerNameVerification(SSL* session, const utf_string& host);

    // Logs the session's cipher at the level, headed by the prefix (this
    // function's signature when null); true when the line was written.
    static bool LogCipher(ywCore::logger::log_levels level, SSL* session, const utf_char* prefix);
    // An empty getter throws std::bad_function_call.
    static bool LogCipher(ywCore::logger::log_levels level,
                          const std::function<ssl_st*()>& getSession, const utf_char* prefix);

    // The verdict on one certificate the peer presents. With an expected CA
    // thumbprint, true exactly when the certificate carries it (compared
    // without regard to case; the pin, not the chain, decides). Without one,
    // OpenSSL's own verdict (`preverified`).
    static bool VerifyCaThumbprint(bool preverified, const x509SslHelper_t& helper,
                                   const utf_string& expectedThumbprint);
    static bool VerifyPeerCaThumbprint(bool preverified, boost::asio::ssl::verify_context& context,
                                       const utf_string& expectedThumbprint);
};

}  // namespace zvCertMgtX509
