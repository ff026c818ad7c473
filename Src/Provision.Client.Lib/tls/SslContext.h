#pragma once
// The builders of every TLS context of the agent: the configured lowest
// protocol and cipher list applied to a TLS 1.2 context (TLS 1.2 stays the
// highest protocol), and the peer verification of client and server
// contexts. Certificates and keys are loaded by the contexts' users. Any
// thread; only the calling thread's OpenSSL error queue is touched.
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "Provision.Client.Lib/tls/ConnectionException.h"
#include "Provision.Client.Lib/tls/OpenSSLSettings.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

using SslContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// Constructs `context` with `method` and applies the lowest protocol
// ("tls10", "tls11" or "tls12", any case) and the cipher list. Throws
// zv::connection::exception.
void ApplyOpenSSLSettings(SslContextPtr& context, boost::asio::ssl::context::method method,
                          const utf_string& protocol, const utf_string& cipherList);

// A client context that verifies the server against the system's default
// verification paths (unless its user installs a verify callback). Throws
// zv::connection::exception, or boost::system::system_error when the
// default paths cannot be loaded.
SslContextPtr MakeClientSslContext(const utf_string& protocol, const utf_string& cipherList);
SslContextPtr MakeClientSslContext(const OpenSSLSettings& settings);

// A server context that requires a client certificate. Throws
// zv::connection::exception.
SslContextPtr MakeServerSslContext(const utf_string& protocol, const utf_string& cipherList);
SslContextPtr MakeServerSslContext(const OpenSSLSettings& settings);

// Throws what building a context with these settings would throw, without
// loading any trust, so that a client with unusable settings fails where it
// is made rather than later in its I/O thread.
void CheckOpenSSLSettings(const OpenSSLSettings& settings);

// The oldest OpenSSL error of the calling thread, taken off its queue.
utf_string GetOpenSSLErrorText();

}  // namespace ProvisionClientLib
