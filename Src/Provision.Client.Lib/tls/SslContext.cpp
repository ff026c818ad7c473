#include "Provision.Client.Lib/tls/SslContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/algorithm/string/predicate.hpp>

namespace zv {
namespace connection {
exception::~exception() = default;
}  // namespace connection
}  // namespace zv

namespace ProvisionClientLib {

namespace {

// The protocol version for a protocol text, 0 for an unknown text.
int ProtocolVersion(const utf_string& protocol) {
    if (boost::algorithm::iequals(protocol, "tls10")) {
        return TLS1_VERSION;
    }
    if (boost::algorithm::iequals(protocol, "tls11")) {
        return TLS1_1_VERSION;
    }
    if (boost::algorithm::iequals(protocol, "tls12")) {
        return TLS1_2_VERSION;
    }
    return 0;
}

}  // namespace

void ApplyOpenSSLSettings(SslContextPtr& context, boost::asio::ssl::context::method method,
                          const utf_string& protocol, const utf_string& cipherList) {
    context = std::make_shared<boost::asio::ssl::context>(method);
    SSL_CTX* native = context->native_handle();
    if (native == nullptr) {
        throw zv::connection::exception("Failed to access native SSL context!");
    }
    const int version = ProtocolVersion(protocol);
    if (version == 0) {
        throw zv::connection::exception("Unsupported TLS version: " + protocol + "!");
    }
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(native, version) != 1) {
        throw zv::connection::exception("Failed to set minimum SSL protocol: " + protocol + "! " +
                                        GetOpenSSLErrorText());
    }
    // The method fixed the highest protocol at TLS 1.2; TLS 1.3 is never
    // negotiated, and the versions below the lowest one are switched off.
    std::uint64_t options = SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_3;
    if (version >= TLS1_1_VERSION) {
        options |= SSL_OP_NO_TLSv1;
    }
    if (version >= TLS1_2_VERSION) {
        options |= SSL_OP_NO_TLSv1_1;
    }
    SSL_CTX_set_options(native, options);
    ERR_clear_error();
    if (SSL_CTX_set_cipher_list(native, cipherList.c_str()) != 1) {
        throw zv::connection::exception("Failed to set cipher list: " + cipherList + "! " +
                                        GetOpenSSLErrorText());
    }
}

SslContextPtr MakeClientSslContext(const utf_string& protocol, const utf_string& cipherList) {
    SslContextPtr context;
    ApplyOpenSSLSettings(context, boost::asio::ssl::context::tlsv12_client, protocol, cipherList);
    context->set_default_verify_paths();
    // Keeps the context's verification callback.
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    SSL_CTX_set_options(context->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    return context;
}

SslContextPtr MakeClientSslContext(const OpenSSLSettings& settings) {
    return MakeClientSslContext(settings.GetSecureProtocolMethod(), settings.GetCipherList());
}

SslContextPtr MakeServerSslContext(const utf_string& protocol, const utf_string& cipherList) {
    SslContextPtr context;
    ApplyOpenSSLSettings(context, boost::asio::ssl::context::tlsv12_server, protocol, cipherList);
    context->set_verify_mode(boost::asio::ssl::verify_peer |
                             boost::asio::ssl::verify_fail_if_no_peer_cert);
    return context;
}

SslContextPtr MakeServerSslContext(const OpenSSLSettings& settings) {
    return MakeServerSslContext(settings.GetSecureProtocolMethod(), settings.GetCipherList());
}

void CheckOpenSSLSettings(const OpenSSLSettings& settings) {
    SslContextPtr context;
    ApplyOpenSSLSettings(context, boost::asio::ssl::context::tlsv12_client,
                         settings.GetSecureProtocolMethod(), settings.GetCipherList());
}

utf_string GetOpenSSLErrorText() {
    char buffer[512] = {};
    ERR_error_string_n(ERR_get_error(), buffer, sizeof(buffer));
    return utf_string(buffer);
}

}  // namespace ProvisionClientLib
