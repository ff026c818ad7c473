#pragma once
// The certificate library behind the message library's secure-string
// interfaces, which that library declares because certificate management
// sits above it.
#include "AsyncRpcCommon/config/SecureStringCertificate.h"
#include "certmgmt/CertificateContext.h"

// A certificate context seen as a secure-string certificate.
class SecureStringCertificateAdapter : public ywAsyncRpcCommon::ISecureStringCertificate {
public:
    explicit SecureStringCertificateAdapter(ywCertMgmt::CertificateContext context)
        : m_context(std::move(context)) {}
    utf_string GetSubject() const override { return m_context.GetSubject(); }
    DWORD exportToPEMFile(const utf_string& file, const utf_string& password) const override {
        return m_context.exportToPEMFile(file, password);
    }

private:
    ywCertMgmt::CertificateContext m_context;
};

// Installs the certificate library's store paths and RSA provider as the
// process's certificate services.
void InstallCertificateServices();
