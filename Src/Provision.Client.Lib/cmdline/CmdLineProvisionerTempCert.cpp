// The temporary client certificate of the command-line provisioner: passive
// provisioning needs a client certificate before the server has issued one,
// so the provisioner makes a self-signed one in a store, can make it the
// agent's certificate, and makes sure through an exit cleaner that it does
// not outlive a provisioning that fails or is interrupted.
#include <boost/algorithm/string/predicate.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "CertMgtX509/AutoHandle.h"
#include "CertMgtX509/x509Helpers.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/provisioning/ProvisionAgent.h"
#include "certmgmt/CertSystemStore.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/CertificateContext.h"
#include "certmgmt/CertificateEnumerator.h"
#include "certmgmt/ClientCertificateCache.h"
#include "certmgmt/DefaultCertSettings.h"
#include "core/errors/ErrorText.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

namespace {

constexpr int kTempKeyBits = 2048;
constexpr DWORD kInvalidParameter = 22;
// The store location of the agent's machine stores; it only reaches the log.
constexpr DWORD kStoreFlags = 0x20000;
constexpr const char* kTempCertCleanerKey = "temp_cert_exit_cleaner";
constexpr const char* kTempSubjectPrefix = "CN=ZV-Agent-Provision-temp-";

}  // namespace

void CmdLineProvisioner::CreateTempClientCertificate(const utf_string& subject,
                                                     const utf_string& storeName) {
    CProvisionAgent::CheckAndFixMachineKeysSecurity();
    utf_string name = subject;
    if (name.empty()) name = kTempSubjectPrefix + zv::uuid::ToText(zv::uuid::Generate());
    if (!boost::algorithm::istarts_with(name, "cn=")) name = "CN=" + name;
    m_tempCertStore = storeName.empty() ? ywCore::DefaultCertSettings::GetStore() : storeName;

    ywCertMgmt::Auto_EVP_PKEY_t key(zvCertMgtX509::OpenSSLHelpers::GenerateRSAKey(kTempKeyBits));
    ywCertMgmt::AutoCertContext_X509_t certificate(zvCertMgtX509::OpenSSLHelpers::GenerateX509(
        key.get(), name, name, nullptr, zvCertMgtX509::OpenSSLHelpers::GetDefaultAlgId()));
    ywCertMgmt::AutoCertContext_t record(new ywCertMgmt::CertContext_t());
    record.get()->certificate = std::move(certificate);
    record.get()->privateKey = std::move(key);
    m_tempCertInfo.Initialize(record, true);
    const ywCertMgmt::CertificateContext context(record);

    utf_string path = ywCertMgmt::CertSystemStore::StorePath(m_tempCertStore, false, kStoreFlags);
    if (path.empty() || path.back() != '/') path += '/';
    path += context.GetSubject() + ".pem";
    const DWORD exported = context.exportToPEMFile(path, "");
    if (exported != 0) {
        ThrowW32Exception("Failed to create self signed certificate with subject [" + name +
                              "], key size [" + std::to_string(kTempKeyBits) + "], store [" +
                              m_tempCertStore + "]",
                          exported);
    }

    if (m_exitCleaners != nullptr) {
        // Letting the replaced cleaner go deletes a temporary certificate
        // made earlier and still registered.
        ExitCleaner_ptr_t previous =
            m_exitCleaners->AddOrUpdate(kTempCertCleanerKey, MakeTempCertExitCleaner());
    }
}

bool CmdLineProvisioner::HasTempClientCertificate() const {
    return IsTempCertificatePresent("CmdLineProvisioner::HasTempClientCertificate()",
                                    m_tempCertStore, m_tempCertInfo);
}

void CmdLineProvisioner::SetupTempClientCertificate() {
    if (!HasTempClientCertificate()) {
        ThrowProvisionError("CmdLineProvisioner::SetupTempClientCertificate()",
                            "Temporary Client Certificate was not created", kInvalidParameter);
    }
    auto* settings = ywCertMgmt::CertificateAgentConfig::instance();
    settings->SetDeviceID(zv::uuid::ToText(zv::uuid::Generate()));
    settings->SetCertStore(m_tempCertStore);
    settings->SetCertSubject(m_tempCertInfo.subject);
    settings->SetCertSerial(m_tempCertInfo.serialNumber);
    settings->SetCertThumbprint(m_tempCertInfo.thumbprint);
    settings->SetCertStoreType("LocalMachine");
    // Server connections present the certificate the cache holds.
    ywCertMgmt::clientcertificatecache::instance()->reinitialize();
}

void CmdLineProvisioner::DeleteTempClientCertificate() {
    YW_LOG_INFO << "deleting temporary certificate: " << m_tempCertInfo.ToString();
    if (m_tempCertInfo.subject.empty()) return;
    ywCertMgmt::certificateenumerator enumerator;
    const std::size_t deleted =
        enumerator.deletecertificate(m_tempCertStore, m_tempCertInfo, kStoreFlags);
    ForgetTempClientCertificate();
    YW_LOG_INFO << "deleted [" << deleted << "] certificate(s)";
}

void CmdLineProvisioner::ForgetTempClientCertificate() {
    m_tempCertStore.clear();
    m_tempCertInfo = ywCertMgmt::certificateinfo();
    if (m_exitCleaners == nullptr) return;
    ExitCleaner_ptr_t cleaner = m_exitCleaners->Remove(kTempCertCleanerKey);
    if (cleaner) cleaner->Reset();
}

ExitCleaner_ptr_t CmdLineProvisioner::MakeTempCertExitCleaner() const {
    return std::make_shared<ExitCleaner>(m_tempCertStore, m_tempCertInfo);
}

}  // namespace ProvisionClientLib
