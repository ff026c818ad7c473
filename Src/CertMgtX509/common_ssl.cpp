#include "CertMgtX509/common_ssl.h"

#include <openssl/err.h>

namespace zvCertMgtX509 {

utf_string common_ssl::GetSslErrorText() {
    utf_string text;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        // The caller's buffer keeps this thread-safe; the text is the same
        // that ERR_error_string writes into its static one.
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text += buffer;
        text += ';';
    }
    return text;
}

}  // namespace zvCertMgtX509
