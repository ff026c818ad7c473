#include "Provision.Client.Lib/https/ZvHttp.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "CertMgtX509/common_ssl.h"
#include "CertMgtX509/x509Helpers.h"
#include "Provision.Client.Lib/base/Limits.h"
#include "certmgmt/CertificateContext.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/text/codecs.h"

namespace ProvisionClientLib {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr DWORD kInvalidArgument = 6;
constexpr std::int32_t kLocalFailure = 417;
constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; Astrel-Agent-Zorvik)";
constexpr const char* kWrongProxySettings = "Wrong Proxy Settings";

bool AllDigits(const utf_string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

utf_string Unbracketed(const utf_string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

bool IsIpAddress(const utf_string& host) {
    unsigned char address[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The host and port of a proxy URI of the form scheme "://" host ":" port:
// a non-empty scheme, a host name or a bracketed IPv6 address (brackets
// removed here), a port of 1-65535 in digits. Anything else throws
// w32_exception 6 "Wrong Proxy Settings".
void ParseProxyUri(const utf_string& uri, utf_string& host, utf_string& port) {
    const auto wrong = [] { throw w32_exception(kWrongProxySettings, kInvalidArgument); };
    const auto separator = uri.find("://");
    if (separator == utf_string::npos || separator == 0) wrong();
    const utf_string scheme = uri.substr(0, separator);
    if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
            return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
        })) {
        wrong();
    }
    const utf_string authority = uri.substr(separator + 3);
    const auto colon = authority.rfind(':');
    if (colon == utf_string::npos) wrong();
    const utf_string hostPart = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !AllDigits(port)) wrong();
    const unsigned long number = std::stoul(port);
    if (number < 1 || number > 65535) wrong();
    if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']') {
        host = Unbracketed(hostPart);
        unsigned char address[sizeof(struct in6_addr)];
        if (::inet_pton(AF_INET6, host.c_str(), address) != 1) wrong();
        return;
    }
    if (hostPart.empty() || !std::all_of(hostPart.begin(), hostPart.end(), [](unsigned char c) {
            return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
        })) {
        wrong();
    }
    host = hostPart;
}

// A failed step of a request: its description and the error.
struct StepFailure {
    utf_string description;
    error_code error;

    utf_string Text() const {
        if (error.value() == 0) return description;
        char text[1024];
        std::snprintf(text, sizeof text, "%s : %s", description.c_str(), error.message().c_str());
        return text;
    }
};

// The time this thread spent waiting for the operator's answer to the trust
// question, which OpenSSL asks in the middle of a handshake step.
thread_local std::chrono::steady_clock::duration t_answerWait{};

// Runs one asynchronous step of a request on the request's own I/O context
// within the step's deadline. An expired step is cancelled and fails with
// ETIMEDOUT. The deadline bounds the wait for the peer: the operator's time
// to answer the trust question moves it on, or a slow "yes" or "no" would
// end as a time-out.
class StepRunner {
public:
    explicit StepRunner(asio::io_context& io) : m_io(io) {}

    template <class Start, class Cancel>
    void Run(const char* description, Start start, Cancel cancel) {
        bool done = false;
        error_code result;
        start([&](const error_code& ec) {
            done = true;
            result = ec;
        });
        m_io.restart();
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kHttpStepTimeoutMs);
        for (;;) {
            const auto answerWaitBefore = t_answerWait;
            if (m_io.run_one_until(deadline) == 0) break;
            deadline += t_answerWait - answerWaitBefore;
        }
        if (!done) {
            cancel();
            m_io.restart();
            m_io.run();
            result = error_code(ETIMEDOUT, boost::system::system_category());
        }
        if (result) throw StepFailure{description, result};
    }

private:
    asio::io_context& m_io;
};

// The parser bounds the header's fields; the whole header, status line
// included, must fit the limit too.
error_code HeaderSizeError(std::size_t headerBytes) {
    return headerBytes > kMaxHttpHeaderBytes ? error_code(http::error::header_limit) : error_code();
}

bool IsRegistered(unsigned status) {
    struct Range {
        unsigned first;
        unsigned last;
    };
    static constexpr Range kRegistered[] = {
        {100, 102}, {200, 208}, {226, 226}, {300, 305}, {307, 308},
        {400, 417}, {421, 424}, {426, 426}, {428, 429}, {431, 431},
        {444, 444}, {451, 451}, {499, 508}, {510, 511}, {599, 599},
    };
    return std::any_of(std::begin(kRegistered), std::end(kRegistered),
                       [status](const Range& r) { return status >= r.first && status <= r.last; });
}

}  // namespace

std::int32_t ZvHttp::MapStatus(unsigned status) {
    return IsRegistered(status) ? static_cast<std::int32_t>(status) : 0;
}

ZvHttp::ZvHttp(const utf_string& server, const utf_string& port,
               const ywAsyncRpcCommon::ProxyInfo_t& proxy)
    : m_proxy(proxy), m_server(server), m_port(port) {
    YW_LOG_INFO << "server [" << m_server << "], port [" << m_port
                << "], proxy: " << m_proxy.ToString();
    se_exception_initializer guard;
    try {
        if (m_server.empty()) {
            throw w32_exception("Server IP Address or Hostname is required", kInvalidArgument);
        }
        if (m_port.empty()) throw w32_exception("Port is Required", kInvalidArgument);
        if (!AllDigits(m_port)) throw w32_exception("Port Number is Not Valid", kInvalidArgument);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        YW_LOG_WARN << "exception, server [" << m_server << "], port [" << m_port
                    << "], error: " << guard.GetErrorText();
        throw w32_exception(guard.GetMessageText(), kInvalidArgument);
    }
}

ZvHttp::~ZvHttp() = default;

ZvHttp::ZvHttpResult ZvHttp::MakeSyncJsonRequest(const utf_string& relativePath,
                                                 const utf_string& webpage, bool postRequest,
                                                 boost::asio::ssl::context& context,
                                                 const zv::rjson& request, std::string& response) {
    YW_LOG_INFO << "relativePath [" << relativePath << "], webpage [" << webpage
                << "], postRequest [" << (postRequest ? 1 : 0) << "]";
    se_exception_initializer guard;
    try {
        const utf_string tunnelAddress = m_server + ":" + m_port;
        const utf_string target = relativePath + webpage;
        const std::string body = request.is_null() ? std::string() : request.write();

        asio::io_context io;
        StepRunner steps(io);
        tcp::resolver resolver(io);
        asio::ssl::stream<tcp::socket> stream(io, context);
        tcp::socket& socket = stream.next_layer();
        const auto closeSocket = [&socket] {
            error_code ignored;
            socket.close(ignored);
        };

        utf_string host;
        utf_string port;
        const bool useProxy = m_proxy.GetMode() == ywAsyncRpcCommon::ProxyInfo_t::user_provided;
        if (useProxy) {
            YW_LOG_VERBOSE << "proxy enabled.";
            ParseProxyUri(m_proxy.GetUri(), host, port);
        } else {
            m_proxy.SetMode(ywAsyncRpcCommon::ProxyInfo_t::disabled);
            YW_LOG_VERBOSE << "proxy disabled.";
            host = Unbracketed(m_server);
            port = m_port;
        }

        tcp::resolver::results_type endpoints;
        steps.Run(
            "resolve",
            [&](auto done) {
                resolver.async_resolve(
                    host, port,
                    [&endpoints, done](const error_code& ec, tcp::resolver::results_type results) {
                        endpoints = std::move(results);
                        done(ec);
                    });
            },
            [&resolver] { resolver.cancel(); });
        steps.Run(
            "connect",
            [&](auto done) {
                asio::async_connect(
                    socket, endpoints,
                    [done](const error_code& ec, const tcp::endpoint&) { done(ec); });
            },
            closeSocket);

        if (useProxy) {
            http::request<http::empty_body> connect{http::verb::connect, tunnelAddress, 11};
            connect.set(http::field::host, tunnelAddress);
            connect.set("Proxy-Connection", "Keep-Alive");
            if (const auto& credential = m_proxy.GetCredential()) {
                const std::string plain =
                    std::string(credential->GetUser()) + ":" + credential->GetPassword();
                connect.set(http::field::proxy_authorization,
                            "Basic " + ywCore::Base64Encode(
                                           reinterpret_cast<const unsigned char*>(plain.data()),
                                           plain.size(), false));
            }
            steps.Run(
                "proxy connect",
                [&](auto done) {
                    http::async_write(socket, connect,
                                      [done](const error_code& ec, std::size_t) { done(ec); });
                },
                closeSocket);
            boost::beast::flat_buffer buffer;
            http::response_parser<http::empty_body> answer;
            answer.header_limit(kMaxHttpHeaderBytes);
            // The answer to CONNECT has no body, whatever its header says.
            answer.skip(true);
            steps.Run(
                "proxy connect",
                [&](auto done) {
                    http::async_read_header(socket, buffer, answer,
                                            [done](const error_code& ec, std::size_t size) {
                                                done(ec ? ec : HeaderSizeError(size));
                                            });
                },
                closeSocket);
            const unsigned status = answer.get().result_int();
            if (MapStatus(status) != 200) {
                std::string reason(answer.get().reason());
                if (reason.empty()) {
                    reason = std::string(http::obsolete_reason(answer.get().result()));
                }
                throw StepFailure{reason, error_code(407, boost::system::system_category())};
            }
        }

        // The server's identity: its name or address must be in the
        // certificate, and a host name goes out as SNI.
        const utf_string peerName = Unbracketed(m_server);
        // Without the check any trusted certificate would pass.
        if (zvCertMgtX509::common_ssl::SetPeerNameVerification(stream.native_handle(), peerName) !=
            0) {
            throw w32_exception("failed to set peer name verification [" + m_server + "]",
                                se_exception_initializer::kNoSpecificCode);
        }
        if (!IsIpAddress(peerName)) {
            SSL_set_tlsext_host_name(stream.native_handle(), peerName.c_str());
        }
        steps.Run(
            "handshake",
            [&](auto done) {
                stream.async_handshake(asio::ssl::stream_base::client,
                                       [done](const error_code& ec) { done(ec); });
            },
            closeSocket);

        http::request<http::string_body> message{postRequest ? http::verb::post : http::verb::get,
                                                 target, 11};
        message.set(http::field::host, m_server);
        message.set(http::field::user_agent, kUserAgent);
        message.set(http::field::content_type, "text/plain");
        if (postRequest || !body.empty()) {
            message.set(http::field::content_length, std::to_string(body.size()));
        }
        message.body() = body;
        steps.Run(
            "write",
            [&](auto done) {
                http::async_write(stream, message,
                                  [done](const error_code& ec, std::size_t) { done(ec); });
            },
            closeSocket);

        // The parser bounds the header and the body but not a chunk line or
        // the trailer; without a bound on the bytes held here a server that
        // never ends one would fill memory until the read's deadline. No
        // answer within the limits needs more.
        boost::beast::flat_buffer buffer(kMaxHttpHeaderBytes + kMaxHttpBodyBytes);
        http::response_parser<http::string_body> answer;
        answer.header_limit(kMaxHttpHeaderBytes);
        answer.body_limit(kMaxHttpBodyBytes);
        steps.Run(
            "read",
            [&](auto done) {
                http::async_read_header(
                    stream, buffer, answer,
                    [&stream, &buffer, &answer, done](const error_code& ec, std::size_t size) {
                        if (ec || HeaderSizeError(size))
                            return done(ec ? ec : HeaderSizeError(size));
                        http::async_read(stream, buffer, answer,
                                         [done](const error_code& ec, std::size_t) { done(ec); });
                    });
            },
            closeSocket);

        error_code shutdown;
        socket.shutdown(tcp::socket::shutdown_both, shutdown);
        if (shutdown && shutdown != asio::error::not_connected) {
            throw StepFailure{"shutdown", shutdown};
        }

        response = answer.get().body();
        return ZvHttpResult{MapStatus(answer.get().result_int()), utf_string()};
    } catch (const StepFailure& failure) {
        const utf_string text = failure.Text();
        YW_LOG_WARN << "http_exception, server [" << m_server << "], port [" << m_port
                    << "], error [" << failure.description << "], message: " << text;
        return ZvHttpResult{kLocalFailure, text};
    }
    YW_GUARD_CATCH(guard)
    YW_LOG_WARN << "exception, server [" << m_server << "], port [" << m_port
                << "], error: " << guard.GetErrorText();
    return ZvHttpResult{kLocalFailure, guard.GetMessageText()};
}

ZvHttp::InteractiveVerifier::InteractiveVerifier(Prompt_t promptCallback)
    : prompt(std::move(promptCallback)) {
    if (!prompt) throw w32_exception("Invalid prompt callback provided!", kInvalidArgument);
}

bool ZvHttp::InteractiveVerifier::operator()(bool preverified,
                                             boost::asio::ssl::verify_context& context) {
    // OpenSSL calls this in the middle of its handshake, which no exception
    // may cross (its verify state would leak and the handshake be left
    // half-done): whatever throws here, the prompt included, is a refusal.
    se_exception_initializer guard;
    try {
        return Verify(preverified, context);
    }
    YW_GUARD_CATCH(guard)
    YW_LOG_WARN << "peer certificate refused, its check failed: " << guard.GetErrorText();
    return false;
}

bool ZvHttp::InteractiveVerifier::Verify(bool preverified,
                                         boost::asio::ssl::verify_context& context) {
    X509_STORE_CTX* store = context.native_handle();
    if (store == nullptr) {
        YW_LOG_ERROR << "No X509 store context.";
        return false;
    }
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (certificate == nullptr) {
        YW_LOG_ERROR << "No current cert.";
        return false;
    }
    PeerCertificate peer;
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    peer.subject = subject;
    peer.serialNumber = zvCertMgtX509::OpenSSLHelpers::x509_serial_number(certificate);
    peer.fingerprint = zvCertMgtX509::OpenSSLHelpers::x509_sha256_fingerprint(certificate);
    peer.thumbprint = zvCertMgtX509::OpenSSLHelpers::x509_fingerprint(certificate);
    peer.errorCode = X509_STORE_CTX_get_error(store);
    const char* errorText = X509_verify_cert_error_string(peer.errorCode);
    peer.errorText = errorText != nullptr ? errorText : "";

    if (preverified) {
        YW_LOG_VERBOSE << "peer certificate with fingerprint [" << peer.fingerprint
                       << "] was preverified";
        return true;
    }
    if (std::find(trustedFingerprints.begin(), trustedFingerprints.end(), peer.fingerprint) !=
        trustedFingerprints.end()) {
        YW_LOG_INFO << "peer certificate with fingerprint [" << peer.fingerprint
                    << "] is already marked as trusted";
        return true;
    }
    const auto askedAt = std::chrono::steady_clock::now();
    const bool trusted = prompt(peer);
    t_answerWait += std::chrono::steady_clock::now() - askedAt;
    if (trusted) {
        trustedFingerprints.push_back(peer.fingerprint);
        YW_LOG_INFO << "peer certificate with fingerprint [" << peer.fingerprint
                    << "] explicitly marked as trusted";
        return true;
    }
    YW_LOG_WARN << "peer certificate with fingerprint [" << peer.fingerprint
                << "] explicitly marked as untrusted";
    return false;
}

utf_string ZvHttp::FormatUntrustedCertificatePrompt(const PeerCertificate& certificate) {
    return "Following certificate could not be verified locally:\n"
           "  subject [" +
           certificate.subject +
           "],\n"
           "  serial number [" +
           certificate.serialNumber +
           "],\n"
           "  fingerprint [" +
           certificate.fingerprint +
           "]\n"
           "due to the following reason [" +
           std::to_string(certificate.errorCode) + "," + certificate.errorText +
           "].\n"
           "\n"
           "Do you trust this certificate?";
}

void SetCertContexts(boost::asio::ssl::context& context,
                     const ywCertMgmt::AutoCertContext_t& client,
                     const ywCertMgmt::AutoCertContext_t& peer) {
    se_exception_initializer guard;
    try {
        if (client) {
            YW_LOG_VERBOSE << "loading SSL handshake certificate/private key.";
            const ywCertMgmt::CertificateContext certificate(client);
            HRESULT result = zvCertMgtX509::common_ssl::loadCertificate(context, certificate);
            if (result == 0) {
                result = zvCertMgtX509::common_ssl::loadPrivateKey(context, certificate);
            }
            if (result != 0) {
                YW_LOG_ERROR
                    << "loading SSL handshake certificate/private key failed, error code [0x"
                    << std::hex << result << std::dec << "]";
            }
        }
        if (peer) {
            YW_LOG_VERBOSE << "loading peer certificate.";
            const HRESULT result = zvCertMgtX509::common_ssl::loadPeerCertificate(
                context, ywCertMgmt::CertificateContext(peer));
            if (result != 0) {
                YW_LOG_ERROR << "loading peer certificate failed, error code [0x" << std::hex
                             << result << std::dec << "]";
            }
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) YW_LOG_ERROR << "exception [" << guard.GetErrorText();
}

}  // namespace ProvisionClientLib
