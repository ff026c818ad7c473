#pragma once
// The crypto provider of secure strings that encrypts with a certificate's
// RSA key (see RsaEncryptDecrypt).
#include <vector>

#include "CertMgtX509/RsaEncryptDecrypt.h"
#include "core/security/securestring.h"

namespace zvCertMgtX509 {

class RsaCryptoProvider : public ywCore::ICryptoProvider {
public:
    // The certificate and key from one PEM file; throws what
    // RsaEncryptDecrypt throws.
    RsaCryptoProvider(const utf_string& file, const utf_string& password);

    // 0, with the output replaced by the result; otherwise the error code
    // (6 for a failed block) and the output left as it was. Never throw.
    DWORD EncryptBytes(const std::vector<unsigned char>& input,
                       std::vector<unsigned char>& output) override;
    DWORD DecryptBytes(const std::vector<unsigned char>& input,
                       std::vector<unsigned char>& output) override;

private:
    RsaEncryptDecrypt m_engine;
};

}  // namespace zvCertMgtX509
