#include "AsyncRpcCommon/service/SharedSecretAuthenticator.h"

#include <openssl/crypto.h>

#include "core/logging/logsite.h"
#include "core/security/random.h"

namespace ywAsyncRpcCommon {

bool SharedSecretAuthenticator::HashCompare(const utf_string& expected,
                                            const utf_string& presented) {
    const bool equal = !presented.empty() && expected.size() == presented.size() &&
                       CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
    YW_LOG_VERBOSE << "hash compared, expected length [" << expected.size()
                   << "], presented length [" << presented.size() << "], returns ["
                   << (equal ? 1 : 0) << "]";
    return equal;
}

void SharedSecretAuthenticator::AppendBytes(std::vector<unsigned char>& bytes,
                                            const utf_string& text) {
    if (text.empty()) return;
    if (bytes.capacity() < bytes.size() + text.size()) bytes.reserve(bytes.size() + text.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
}

ywCore::securestring SharedSecretAuthenticator::GenerateSecret(std::size_t length) {
    return ywCore::GenerateRandomSecureString(length);
}

}  // namespace ywAsyncRpcCommon
