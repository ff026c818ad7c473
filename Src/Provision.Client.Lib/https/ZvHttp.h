#pragma once
// The HTTPS client of the server's REST calls: one synchronous JSON request
// per call, directly or through an HTTP proxy tunnel (CONNECT) with Basic
// proxy authentication, on a TLS context that the caller prepares. The
// request never throws: every local failure becomes status 417 with a text.
// Each step of a request (resolve, connect, the CONNECT exchange, the TLS
// handshake, write, read, shutdown) has its own deadline, kHttpStepTimeoutMs.
//
// The server's identity: before the handshake the client has OpenSSL check
// the server's certificate against the server text (a host name, or an IP
// address with any brackets removed) and sends a host name, never an IP
// address, as SNI. The verdict is OpenSSL's over the context's trust, or
// the verify callback's that the caller installs (InteractiveVerifier).
//
// One object serves one caller at a time (a request rewrites the object's
// proxy mode); separate objects may run requests in parallel.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "certmgmt/CertContext.h"
#include "core/base/types.h"
#include "core/text/rjson.h"

namespace ProvisionClientLib {

class ZvHttp {
public:
    // The outcome of one request: the answer's status (0 for a status that
    // is not a registered code, 417 when the request failed before an
    // answer was read) and the failure text (empty when an answer was read).
    struct ZvHttpResult {
        std::int32_t status = 0;
        utf_string message;
    };

    // One certificate that OpenSSL could not verify, as the prompt callback
    // of the interactive verifier sees it.
    struct PeerCertificate {
        // OpenSSL's one-line form, at most 255 characters.
        utf_string subject;
        // As zvCertMgtX509::OpenSSLHelpers::x509_serial_number writes it.
        utf_string serialNumber;
        // SHA-256 of the DER encoding: 64 lower-case hexadecimal digits.
        utf_string fingerprint;
        // SHA-1 of the DER encoding, the thumbprint the system pins.
        utf_string thumbprint;
        // The verification error OpenSSL recorded, and its standard text
        // (empty when OpenSSL has none).
        std::int32_t errorCode = 0;
        utf_string errorText;
    };

    // The TLS verify callback of the interactive credential test: accepts
    // what OpenSSL verified, and every fingerprint trusted earlier in the
    // verifier's life; asks the prompt about any other certificate and
    // remembers a "yes". Installed by its owner on the TLS context through a
    // callback that forwards to it by reference. Trust lives in memory only.
    // One handshake at a time.
    class InteractiveVerifier {
    public:
        using Prompt_t = std::function<bool(const PeerCertificate&)>;

        // An empty callable throws w32_exception 6 "Invalid prompt callback
        // provided!".
        explicit InteractiveVerifier(Prompt_t prompt);

        // OpenSSL's call for one certificate of the chain under check; true
        // accepts it, false fails the handshake. Never throws: a prompt that
        // throws refuses the certificate.
        bool operator()(bool preverified, boost::asio::ssl::verify_context& context);

        // The fingerprints trusted so far, in the order they were trusted.
        const std::vector<utf_string>& TrustedFingerprints() const { return trustedFingerprints; }

    private:
        bool Verify(bool preverified, boost::asio::ssl::verify_context& context);

        Prompt_t prompt;
        std::vector<utf_string> trustedFingerprints;
    };

    // The seven-line question about an unverified certificate.
    static utf_string FormatUntrustedCertificatePrompt(const PeerCertificate& certificate);

    // The server (a host name or an IP address, an IPv6 address in brackets
    // when the caller brackets it) and its port in decimal digits. Throws
    // w32_exception 6 for an empty server ("Server IP Address or Hostname is
    // required"), an empty port ("Port is Required") or a port with any
    // other character than a digit ("Port Number is Not Valid").
    ZvHttp(const utf_string& server, const utf_string& port,
           const ywAsyncRpcCommon::ProxyInfo_t& proxy);
    virtual ~ZvHttp();

    // Sends one request to relativePath + webpage, a POST when postRequest
    // is set and a GET otherwise, on a connection that uses the context, and
    // fills response with the answer's body (only on success). The body is
    // the request written as compact JSON; a null request sends no body.
    // Never throws.
    ZvHttpResult MakeSyncJsonRequest(const utf_string& relativePath, const utf_string& webpage,
                                     bool postRequest, boost::asio::ssl::context& context,
                                     const zv::rjson& request, std::string& response);

    // The object's copy of the proxy settings; a request rewrites any mode
    // other than "user_provided" to "disabled".
    const ywAsyncRpcCommon::ProxyInfo_t& GetProxyInfo() const { return m_proxy; }

    // The status a request reports for an answer's status code: the code
    // itself when it is a registered one, otherwise 0.
    static std::int32_t MapStatus(unsigned status);

private:
    ywAsyncRpcCommon::ProxyInfo_t m_proxy;
    utf_string m_server;
    utf_string m_port;
};

// Loads the client certificate and its key into the context when `client`
// is set, and adds `peer` as a trusted certificate when it is set. Failures
// are logged only; the handshake shows their effect. Never throws.
void SetCertContexts(boost::asio::ssl::context& context,
                     const ywCertMgmt::AutoCertContext_t& client,
                     const ywCertMgmt::AutoCertContext_t& peer);

}  // namespace ProvisionClientLib
