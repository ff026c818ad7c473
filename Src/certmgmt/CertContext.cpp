#include "certmgmt/CertContext.h"

#include <memory>

#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ywCertMgmt {

namespace {

constexpr DWORD kDuplicationFailed = 6;

[[noreturn]] void DuplicationFailed() {
    YW_LOG_ERROR << "failed to duplicate certificate context";
    throw w32_exception("failed to duplicate certificate context", kDuplicationFailed);
}

}  // namespace

CertContext_t* CloneCertificateContext(const CertContext_t& record) {
    using zvCertMgtX509::OpenSSLHelpers;
    auto copy = std::make_unique<CertContext_t>();
    if (record.certificate) {
        copy->certificate =
            AutoCertContext_X509_t(OpenSSLHelpers::X509_dup(record.certificate.get()));
        if (!copy->certificate) DuplicationFailed();
    }
    if (record.privateKey) {
        copy->privateKey = Auto_EVP_PKEY_t(OpenSSLHelpers::EVP_PKEY_dup(record.privateKey.get()));
        if (!copy->privateKey) DuplicationFailed();
    }
    if (record.chain) {
        copy->chain =
            AutoCertContext_STACK_X509_t(OpenSSLHelpers::STACK_X509_dup(record.chain.get()));
        if (!copy->chain) DuplicationFailed();
    }
    return copy.release();
}

namespace detail {

void FreeCertContext(CertContext_t* record) {
    delete record;
}

CertContext_t* DuplicateCertContext(CertContext_t* record) {
    return record != nullptr ? CloneCertificateContext(*record) : nullptr;
}

}  // namespace detail

}  // namespace ywCertMgmt
