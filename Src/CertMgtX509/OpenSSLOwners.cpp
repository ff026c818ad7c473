#include "CertMgtX509/OpenSSLOwners.h"

#include <openssl/crypto.h>

namespace zvCertMgtX509 {

void FreeX509Stack(STACK_OF(X509) * stack) {
    sk_X509_pop_free(stack, X509_free);
}

void FreeOpenSSLText(char* text) {
    OPENSSL_free(text);
}

void FreeOpenSSLMemory(void* memory) {
    OPENSSL_free(memory);
}

}  // namespace zvCertMgtX509
