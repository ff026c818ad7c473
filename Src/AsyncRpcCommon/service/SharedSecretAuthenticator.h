#pragma once
// What the local HTTP server needs to check a request's shared-secret
// digest: the bytes that are hashed, the comparison of the expected with the
// presented digest, and new random secrets.
#include <cstddef>
#include <vector>

#include "core/base/types.h"
#include "core/security/securestring.h"

namespace ywAsyncRpcCommon {

class SharedSecretAuthenticator {
public:
    // True when both digests have the same length and bytes, compared in
    // constant time; an empty presented digest never matches. Neither digest
    // is logged.
    static bool HashCompare(const utf_string& expected, const utf_string& presented);
    // Appends the text's bytes to the vector.
    static void AppendBytes(std::vector<unsigned char>& bytes, const utf_string& text);
    // `length` characters from the operating system's random source.
    static ywCore::securestring GenerateSecret(std::size_t length);
};

}  // namespace ywAsyncRpcCommon
