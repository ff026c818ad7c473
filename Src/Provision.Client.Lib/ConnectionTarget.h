#pragma once
// One address to dial: what exchange clients, connection tests and the
// reconnecting client loop connect to.
#include <cstdint>

#include "core/base/types.h"

namespace ProvisionClientLib {

struct ConnectionTarget_t {
    // A host name or an IP address text.
    utf_string address;
    utf_string port;
    utf_string protocol;
    utf_string deviceID;
    utf_string ServerID;
    // 0 a host name (or nothing), 1 IPv4 address text, 2 IPv6 address text.
    std::int32_t addressKind = 0;
    std::int32_t priority = 0;
};

}  // namespace ProvisionClientLib
