#include "certmgmt/CertificateAgentConfig.h"

#include <mutex>

#include "certmgmt/DefaultCertSettings.h"
#include "core/settings/fileutils.h"

namespace ywCertMgmt {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr const utf_char* kDefaultStoreType = "LocalMachine";

utf_string WithoutWhiteSpace(const utf_string& value) {
    utf_string result;
    result.reserve(value.size());
    for (const char c : value) {
        if (!ywCore::IsSpace(static_cast<unsigned char>(c))) result += c;
    }
    return result;
}

}  // namespace

utf_string CertificateAgentConfig::Read(const utf_string& field) const {
    Lock lock(mutex());
    return field;
}

void CertificateAgentConfig::Write(utf_string& field, const utf_string& value) {
    Lock lock(mutex());
    field = value;
}

void CertificateAgentConfig::SetDeviceID(const utf_string& value) {
    Write(m_deviceId, value);
}
void CertificateAgentConfig::SetCertStore(const utf_string& value) {
    Write(m_store, value);
}
void CertificateAgentConfig::SetCertStoreType(const utf_string& value) {
    Write(m_storeType, value);
}
void CertificateAgentConfig::SetCertSubject(const utf_string& value) {
    Write(m_subject, value);
}
void CertificateAgentConfig::SetCertSerial(const utf_string& value) {
    Lock lock(mutex());
    m_serialNumber = WithoutWhiteSpace(value);
}
void CertificateAgentConfig::SetCertThumbprint(const utf_string& value) {
    Lock lock(mutex());
    m_thumbprint = WithoutWhiteSpace(value);
}
void CertificateAgentConfig::SetCaDeviceID(const utf_string& value) {
    Write(m_caDeviceId, value);
}
void CertificateAgentConfig::SetCaCertSubject(const utf_string& value) {
    Write(m_caSubject, value);
}
void CertificateAgentConfig::SetCaCertStore(const utf_string& value) {
    Write(m_caStore, value);
}
void CertificateAgentConfig::SetCaCertStoreType(const utf_string& value) {
    Write(m_caStoreType, value);
}
void CertificateAgentConfig::SetCertPassword(const utf_string& value) {
    // Enciphered before the lock is taken; only the exchange is guarded.
    const ywCore::securestring password(value.c_str());
    Lock lock(mutex());
    m_password = password;
}
void CertificateAgentConfig::SetSecureStringCertSubject(const utf_string& value) {
    Write(m_secureStringCertSubject, value);
}

utf_string CertificateAgentConfig::GetDeviceID() const {
    return Read(m_deviceId);
}

// A default is computed after the lock is released; a default that is itself
// a getter takes the lock again by itself, and the default store name's own
// lock is never taken while this one is held.
utf_string CertificateAgentConfig::GetCertStore() const {
    utf_string value = Read(m_store);
    return value.empty() ? ywCore::DefaultCertSettings::GetStore() : value;
}
utf_string CertificateAgentConfig::GetCertStoreType() const {
    utf_string value = Read(m_storeType);
    return value.empty() ? utf_string(kDefaultStoreType) : value;
}
utf_string CertificateAgentConfig::GetCertSubject() const {
    utf_string value = Read(m_subject);
    return value.empty() ? MakeServerSubjectName(GetDeviceID()) : value;
}
utf_string CertificateAgentConfig::GetCertSerial() const {
    return Read(m_serialNumber);
}
utf_string CertificateAgentConfig::GetCertThumbprint() const {
    return Read(m_thumbprint);
}
utf_string CertificateAgentConfig::GetCaDeviceID() const {
    return Read(m_caDeviceId);
}
utf_string CertificateAgentConfig::GetCaCertSubject() const {
    utf_string value = Read(m_caSubject);
    return value.empty() ? MakeCaSubjectName(GetCaDeviceID()) : value;
}
utf_string CertificateAgentConfig::GetCaCertStore() const {
    utf_string value = Read(m_caStore);
    return value.empty() ? GetCertStore() : value;
}
utf_string CertificateAgentConfig::GetCaCertStoreType() const {
    utf_string value = Read(m_caStoreType);
    return value.empty() ? GetCertStoreType() : value;
}
utf_string CertificateAgentConfig::GetCertPassword() const {
    Lock lock(mutex());
    if (m_password.size() == 0) return utf_string();
    utf_string clear = m_password.decrypted().str();
    m_password.wipe();
    return clear;
}
utf_string CertificateAgentConfig::GetSecureStringCertSubject() const {
    return Read(m_secureStringCertSubject);
}

CertificateData_t CertificateAgentConfig::GetAgentCertificateData() const {
    CertificateData_t data;
    data.store = GetCertStore();
    data.storeType = GetCertStoreType();
    data.subject = GetCertSubject();
    data.serialNumber = GetCertSerial();
    data.thumbprint = GetCertThumbprint();
    utf_string password = GetCertPassword();
    data.password = password;
    ywCore::WipeString(password);
    return data;
}

CertificateData_t CertificateAgentConfig::GetCaCertificateData() const {
    CertificateData_t data;
    data.store = GetCaCertStore();
    data.storeType = GetCaCertStoreType();
    data.subject = GetCaCertSubject();
    utf_string password = GetCertPassword();
    data.password = password;
    ywCore::WipeString(password);
    return data;
}

utf_string CertificateAgentConfig::MakeServerSubjectName(const utf_string& deviceId) {
    return "Yarrowen Server (" + deviceId + ")";
}
utf_string CertificateAgentConfig::MakeCaSubjectName(const utf_string& deviceId) {
    return "Yarrowen CA (" + deviceId + ")";
}
utf_string CertificateAgentConfig::MakeAgentSubjectName(const utf_string& deviceId) {
    return "ZVI-Astrel-Agent (" + deviceId + ")";
}

void CertificateAgentConfig::ClearAgentCertificate() {
    Lock lock(mutex());
    m_deviceId.clear();
    m_store.clear();
    m_storeType.clear();
    m_subject.clear();
    m_serialNumber.clear();
    m_thumbprint.clear();
}

void CertificateAgentConfig::ClearCaCertificate() {
    Lock lock(mutex());
    m_caDeviceId.clear();
    m_caSubject.clear();
    m_caStore.clear();
    m_caStoreType.clear();
}

}  // namespace ywCertMgmt
