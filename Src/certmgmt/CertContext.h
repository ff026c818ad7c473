#pragma once
// A certificate with its private key and chain as one record, and the holder
// that owns or borrows such a record.
#include "CertMgtX509/AutoHandle.h"

namespace ywCertMgmt {

// Releasing a record releases the chain, then the key, then the certificate,
// each only where its own holder owns it.
struct CertContext_t {
    CertContext_t() = default;
    CertContext_t(const CertContext_t&) = delete;
    CertContext_t& operator=(const CertContext_t&) = delete;

    AutoCertContext_X509_t certificate;
    Auto_EVP_PKEY_t privateKey;          // empty when there is no key
    AutoCertContext_STACK_X509_t chain;  // empty when there is no chain
};

// A new record, owned by the caller, holding duplicates of every member that
// is present, each owned; the given record is not changed. A member that is
// present but cannot be duplicated fails the whole copy (logged at error
// level, w32_exception 6 "failed to duplicate certificate context"): a copy
// that silently lost its key or chain would be taken for a different
// certificate context.
CertContext_t* CloneCertificateContext(const CertContext_t& record);

namespace detail {
void FreeCertContext(CertContext_t* record);
// CloneCertificateContext behind the holder's copy.
CertContext_t* DuplicateCertContext(CertContext_t* record);
}  // namespace detail

// Owns or borrows one record. Copying an owning one makes a new record of
// duplicates (throwing as CloneCertificateContext does); copying a borrowing
// one borrows the same record. Empty when the record pointer is null.
class AutoCertContext_t
    : public AutoHandle_t<CertContext_t, &detail::FreeCertContext, &detail::DuplicateCertContext> {
public:
    using AutoHandle_t::AutoHandle_t;

    // The members' handles; null for an empty holder or an absent member.
    X509* certificate() const noexcept { return get() ? get()->certificate.get() : nullptr; }
    EVP_PKEY* privateKey() const noexcept { return get() ? get()->privateKey.get() : nullptr; }
    STACK_OF(X509) * chain() const noexcept { return get() ? get()->chain.get() : nullptr; }
};

}  // namespace ywCertMgmt
