#pragma once
// A certificate with its private key (when there is one) and its chain (when
// there is one) behind a small shared handle. Copies share one immutable
// holder, and the OpenSSL objects go with the last copy; any number of
// threads may read one holder at once. There is no empty context: every
// constructor installs a holder or throws w32_exception 6.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "certmgmt/CertContext.h"
#include "certmgmt/CertificateData.h"
#include "core/base/types.h"

namespace ywCertMgmt {

class CertificateContextHolder {
public:
    virtual ~CertificateContextHolder() = default;
    virtual utf_string GetSubject() const = 0;
    virtual utf_string GetIssuer() const = 0;
    virtual utf_string GetThumbprint() const = 0;
    virtual utf_string GetSerialNumber() const = 0;
    virtual const AutoCertContext_t& GetCertContext() const = 0;
    // New objects that the caller frees; the key is null when there is none.
    virtual X509* DuplicateX509() const = 0;
    virtual EVP_PKEY* DuplicatePrivateKey() const = 0;
    virtual DWORD exportToPEMFile(const utf_string& file, const utf_string& password) const = 0;
    virtual DWORD exportToDERFile(const utf_string& file) const = 0;
};

class CertificateContext {
public:
    // An owning record is duplicated (the caller keeps its own); a borrowed
    // one is referred to, and must outlive every copy of the context. A
    // record without a certificate throws w32_exception 6.
    explicit CertificateContext(const AutoCertContext_t& context);
    // The store file of the reference: "<subject>.pem" in the store folder
    // under "zv_app_data" (only when that is an absolute path), else under
    // the program directory. Subject and store must be one path component
    // each (an empty store is allowed); anything else fails like a missing
    // file: w32_exception 6 "file not found [<quoted path>]".
    explicit CertificateContext(const CertificateData_t& reference);
    // PEM text: a certificate, its private key (decrypted with the
    // password), then the chain.
    CertificateContext(const utf_string& pemText, const utf_string& password);
    // A holder of one's own making; null throws w32_exception 6.
    explicit CertificateContext(std::shared_ptr<CertificateContextHolder> holder);

    CertificateContext(const CertificateContext&) = default;
    CertificateContext(CertificateContext&&) = default;
    CertificateContext& operator=(const CertificateContext&) = default;
    CertificateContext& operator=(CertificateContext&&) = default;
    virtual ~CertificateContext();

    // Loaders; a failure throws w32_exception 6 whose text names the file,
    // OpenSSL's errors and the reader's result.
    static CertificateContext LoadFromPEMFile(const utf_string& file, const utf_string& password);
    // The certificate only.
    static CertificateContext LoadFromDERFile(const utf_string& file, const utf_string& password);
    // The library context (an OSSL_LIB_CTX*, null for the default) is
    // handed on to the reader.
    static CertificateContext LoadFromPKCS12File(const utf_string& file, const utf_string& password,
                                                 void* libraryContext);

    utf_string GetSubject() const { return m_holder->GetSubject(); }
    utf_string GetIssuer() const { return m_holder->GetIssuer(); }
    utf_string GetThumbprint() const { return m_holder->GetThumbprint(); }
    utf_string GetSerialNumber() const { return m_holder->GetSerialNumber(); }
    // Valid while any copy of this context lives.
    const AutoCertContext_t& GetCertContext() const { return m_holder->GetCertContext(); }
    X509* DuplicateX509() const { return m_holder->DuplicateX509(); }
    EVP_PKEY* DuplicatePrivateKey() const { return m_holder->DuplicatePrivateKey(); }

    // Replaces the file: a "CERTIFICATE" block, then the key (an unencrypted
    // PKCS#8 block for an empty password, else encrypted); the chain is not
    // written. The content goes into a new file of mode 0600 in the same
    // folder, which is flushed to the disk and renamed over the target; on
    // any failure the target stays as it was.
    DWORD exportToPEMFile(const utf_string& file, const utf_string& password) const {
        return m_holder->exportToPEMFile(file, password);
    }
    // The certificate's DER, replacing the file in the same way.
    DWORD exportToDERFile(const utf_string& file) const { return m_holder->exportToDERFile(file); }

    // "Subject [..], Issued by [..], Serial [..], Thumbprint [..]".
    utf_string ToString() const;

    // Thumbprint, serial number and issuer are compared where both sides
    // have one: thumbprint and serial number without white space, all three
    // without regard to case. Equal when at least one was compared and all
    // compared ones match.
    bool operator==(const CertificateContext& other) const;
    bool operator!=(const CertificateContext& other) const { return !(*this == other); }

private:
    // Takes over a record just made by a loader: nothing to duplicate.
    struct TakeOver {};
    CertificateContext(TakeOver, AutoCertContext_t&& record);

    std::shared_ptr<CertificateContextHolder> m_holder;
};

}  // namespace ywCertMgmt
