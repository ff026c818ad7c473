#pragma once
// The TLS protocol and cipher list the agent's TLS contexts use, and the one
// process-wide holder that the configuration fills and the TLS builders read.
#include <mutex>

#include "core/base/types.h"

namespace ProvisionClientLib {

struct OpenSSLSettings {
    utf_string protocol = "tls12";
    utf_string cipherList = "TLSv1.2+FIPS:kRSA+FIPS:!eNULL:!aNULL";
};

class OpenSSLSettingsHolder {
public:
    static OpenSSLSettings Get();
    static void Set(const OpenSSLSettings& settings);

private:
    static std::mutex s_lock;
    static OpenSSLSettings s_settings;
};

}  // namespace ProvisionClientLib
