#pragma once
// The agent's certificate settings, one object per process: which
// certificate is the agent's and which is its certificate authority's, and
// the password of the certificate files. The getters fill in defaults, so a
// reader always gets a store, a store type and a subject. Any thread.
#include "CertMgtX509/SignAlg.h"
#include "certmgmt/CertificateData.h"
#include "core/base/singleton.h"
#include "core/base/types.h"
#include "core/security/securestring.h"

namespace ywCertMgmt {

class CertificateAgentConfig : public ywCore::singleton<CertificateAgentConfig> {
public:
    CertificateAgentConfig() = default;
    virtual ~CertificateAgentConfig() = default;

    void SetDeviceID(const utf_string& value);
    void SetCertStore(const utf_string& value);
    void SetCertStoreType(const utf_string& value);
    void SetCertSubject(const utf_string& value);
    // Serial number and thumbprint lose all white space; case stays.
    void SetCertSerial(const utf_string& value);
    void SetCertThumbprint(const utf_string& value);
    void SetCaDeviceID(const utf_string& value);
    void SetCaCertSubject(const utf_string& value);
    void SetCaCertStore(const utf_string& value);
    void SetCaCertStoreType(const utf_string& value);
    // Kept enciphered by the process's crypto provider.
    void SetCertPassword(const utf_string& value);
    void SetSecureStringCertSubject(const utf_string& value);

    utf_string GetDeviceID() const;
    // The default store name when empty.
    utf_string GetCertStore() const;
    // "LocalMachine" when empty.
    utf_string GetCertStoreType() const;
    // "Yarrowen Server (" + device ID + ")" when empty.
    utf_string GetCertSubject() const;
    utf_string GetCertSerial() const;
    utf_string GetCertThumbprint() const;
    utf_string GetCaDeviceID() const;
    // "Yarrowen CA (" + CA device ID + ")" when empty.
    utf_string GetCaCertSubject() const;
    // The agent's store and store type (with their defaults) when empty.
    utf_string GetCaCertStore() const;
    utf_string GetCaCertStoreType() const;
    // The clear text.
    utf_string GetCertPassword() const;
    utf_string GetSecureStringCertSubject() const;

    // Store, store type, subject, serial number, thumbprint and password.
    CertificateData_t GetAgentCertificateData() const;
    // Store, store type, subject and the same password; no serial number or
    // thumbprint.
    CertificateData_t GetCaCertificateData() const;

    static utf_string MakeServerSubjectName(const utf_string& deviceId);
    static utf_string MakeCaSubjectName(const utf_string& deviceId);
    static utf_string MakeAgentSubjectName(const utf_string& deviceId);

    // Device ID, store, store type, subject, serial number and thumbprint.
    void ClearAgentCertificate();
    // CA device ID, CA subject, CA store and CA store type.
    void ClearCaCertificate();

private:
    utf_string Read(const utf_string& field) const;
    void Write(utf_string& field, const utf_string& value);

    utf_string m_deviceId;
    utf_string m_store;
    utf_string m_storeType;
    utf_string m_subject;
    utf_string m_serialNumber;
    utf_string m_thumbprint;
    utf_string m_caDeviceId;
    utf_string m_caSubject;
    utf_string m_caStore;
    utf_string m_caStoreType;
    // Deciphered only while a getter copies it out.
    mutable ywCore::securestring m_password;
    utf_string m_secureStringCertSubject;
};

// The defaults for the certificates the agent makes (DefaultSignAlg,
// DefaultKeySize) come with SignAlg.h.

}  // namespace ywCertMgmt
