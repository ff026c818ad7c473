#pragma once
// Encryption of byte sequences of any length with the RSA public key of a
// certificate, and decryption with the matching private key. The data is cut
// into chunks, one RSA block per chunk, each block exactly the key size; the
// blocks follow each other without header or separator. Secure strings in
// the configuration are stored this way, so the format must not change.
//
// After construction the keys, padding and signature algorithm only are
// read, so one object serves any number of threads; SetRsaPadding is not
// synchronised and belongs to set-up.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "CertMgtX509/SignAlg.h"
#include "CertMgtX509/AutoHandle.h"
#include "core/base/types.h"

namespace zvCertMgtX509 {

class RsaEncryptDecrypt {
public:
    // The certificate and its private key from one PEM file, the password
    // being the key's pass phrase. w32_exception 6 when the file cannot be
    // read or holds no RSA certificate and key.
    RsaEncryptDecrypt(const utf_string& file, const utf_string& password);
    // The objects stay the caller's; this object takes references of its own.
    RsaEncryptDecrypt(const ywCertMgmt::AutoCertContext_X509_t& certificate,
                      const ywCertMgmt::Auto_EVP_PKEY_t& key);
    virtual ~RsaEncryptDecrypt();

    RsaEncryptDecrypt(const RsaEncryptDecrypt&) = delete;
    RsaEncryptDecrypt& operator=(const RsaEncryptDecrypt&) = delete;

    // 1 (PKCS#1 v1.5) or 4 (OAEP); anything else is refused with a warning
    // and the padding stays.
    void SetRsaPadding(std::int32_t padding);
    std::int32_t GetRsaPadding() const noexcept { return m_padding; }

    // Plain-text bytes per chunk with the key's size and the current padding;
    // 0 or less when the key is too small for the padding.
    std::int32_t GetMaxChunkSize(EVP_PKEY* key) const;

    // A block that fails is logged and thrown as w32_exception 6; the log
    // never shows the data of a block.
    std::vector<unsigned char> EncryptChunk(const std::vector<unsigned char>& chunk) const;
    std::vector<unsigned char> EncryptBytes(const std::vector<unsigned char>& input) const;
    std::vector<unsigned char> DecryptChunk(const std::vector<unsigned char>& chunk) const;
    std::vector<unsigned char> DecryptBytes(const std::vector<unsigned char>& input) const;

    // One-line Base64 of the cipher bytes of the text.
    utf_string EncryptToBase64Text(const utf_string& text) const;
    // The plain text; empty on any failure (text not Base64, a block that
    // does not decrypt), which callers take as a failed decryption.
    utf_string DecryptBase64Text(const utf_string& text) const;

private:
    void Init(const ywCertMgmt::AutoCertContext_X509_t& certificate,
              const ywCertMgmt::Auto_EVP_PKEY_t& key);
    // One block from the bytes in place, so that no copy of the clear text
    // is left behind.
    std::vector<unsigned char> EncryptBlock(const unsigned char* data, std::size_t length) const;

    struct KeyFree {
        void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
    };
    using KeyPtr = std::shared_ptr<EVP_PKEY>;

    KeyPtr m_publicKey;
    KeyPtr m_privateKey;
    std::int32_t m_padding = 1;
    ywCertMgmt::SignAlg_t m_signAlg = ywCertMgmt::SignAlg_SHA1;
};

}  // namespace zvCertMgtX509
