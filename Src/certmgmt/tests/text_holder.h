#pragma once
// A certificate-context holder for tests: fixed texts, and no certificate or
// key behind them.
#include <string>
#include <utility>

#include "certmgmt/CertificateContext.h"

namespace certtest {

class TextHolder : public ywCertMgmt::CertificateContextHolder {
public:
    TextHolder(std::string thumbprint = "", std::string serial = "", std::string issuer = "")
        : m_thumbprint(std::move(thumbprint)),
          m_serial(std::move(serial)),
          m_issuer(std::move(issuer)) {}
    utf_string GetSubject() const override { return ""; }
    utf_string GetIssuer() const override { return m_issuer; }
    utf_string GetThumbprint() const override { return m_thumbprint; }
    utf_string GetSerialNumber() const override { return m_serial; }
    const ywCertMgmt::AutoCertContext_t& GetCertContext() const override { return m_none; }
    X509* DuplicateX509() const override { return nullptr; }
    EVP_PKEY* DuplicatePrivateKey() const override { return nullptr; }
    DWORD exportToPEMFile(const utf_string&, const utf_string&) const override { return 0; }
    DWORD exportToDERFile(const utf_string&) const override { return 0; }

private:
    std::string m_thumbprint;
    std::string m_serial;
    std::string m_issuer;
    ywCertMgmt::AutoCertContext_t m_none;
};

}  // namespace certtest
