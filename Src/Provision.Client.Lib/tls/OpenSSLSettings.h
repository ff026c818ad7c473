#pragma once
// The TLS protocol and cipher list the agent's TLS contexts use; the
// process's current settings are held by TlsProvider.
#include <utility>

#include "core/base/types.h"

namespace ProvisionClientLib {

struct OpenSSLSettings {
    OpenSSLSettings() = default;
    OpenSSLSettings(utf_string secureProtocolMethod, utf_string ciphers)
        : protocol(std::move(secureProtocolMethod)), cipherList(std::move(ciphers)) {}

    const utf_string& GetSecureProtocolMethod() const { return protocol; }
    const utf_string& GetCipherList() const { return cipherList; }

    utf_string protocol = "tls12";
    utf_string cipherList = "TLSv1.2+FIPS:kRSA+FIPS:!eNULL:!aNULL";
};

}  // namespace ProvisionClientLib
