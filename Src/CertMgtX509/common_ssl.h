#pragma once
// Shared TLS and OpenSSL helpers of certificate management. The header stays
// free of the networking library, so that code without sockets can use it.
#include "core/base/types.h"

namespace zvCertMgtX509 {

class common_ssl {
public:
    // Every error OpenSSL has queued for the calling thread, oldest first,
    // each in OpenSSL's standard form followed by ";"; empties the queue.
    // Empty when nothing is queued. Call it right after the failing call, on
    // the same thread.
    static utf_string GetSslErrorText();
};

}  // namespace zvCertMgtX509
