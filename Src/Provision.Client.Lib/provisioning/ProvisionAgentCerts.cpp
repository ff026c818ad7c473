// Installing the certificates of a provisioning, provisioning from an
// installed certificate, and the certificate helpers of the provisioning
// agent.
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/uuid/string_generator.hpp>
#include <ios>
#include <memory>
#include <utility>

#include "AsyncRpcCommon/config/ParamMapUtility.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "CertMgtX509/x509FileHelpers.h"
#include "Provision.Client.Lib/provisioning/ProvisionAgent.h"
#include "Provision.Client.Lib/tls/TlsProvider.h"
#include "certmgmt/CertSystemStore.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/CertificateContext.h"
#include "certmgmt/CertificateEnumerator.h"
#include "certmgmt/CertificateText.h"
#include "certmgmt/DefaultCertSettings.h"
#include "core/errors/ErrorText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/PathNames.h"
#include "core/host/ReplaceFile.h"
#include "core/logging/logsite.h"
#include "core/security/securestring.h"
#include "core/settings/paths.h"
#include "core/text/TimeZone.h"
#include "core/text/codecs.h"

namespace ProvisionClientLib {

void ThrowW32Exception(const utf_string& message, DWORD code) {
    YW_LOG_ERROR << message;
    throw w32_exception(message, code);
}

utf_string MakeRunProvisionDeviceID() {
    return "run_provision_deviceID_" + zv::uuid::ToText(zv::uuid::Generate());
}

namespace {

namespace fs = boost::filesystem;
using ywCertMgmt::certificateinfo;

// Store look-ups, store paths and the clean-up; every enumeration.
constexpr DWORD kStoreFlags = 0x20000;
constexpr DWORD kEnumerateFlags = 0x21000;
constexpr DWORD kNotFound = 2;
constexpr DWORD kNotACertificate = 13;
constexpr DWORD kInvalid = 22;
constexpr DWORD kNoKeysDirectory = 255;
// The private keys live in this store's folder.
constexpr const utf_char* kPrivateKeysStore = "cert";

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

utf_string Message(const ywAsyncRpcCommon::param_map_t& messages, const utf_string& key) {
    return ywAsyncRpcCommon::param_map_utility_T::GetValue<utf_string>(messages, key, "");
}

utf_string CertificateLine(const certificateinfo& certificate) {
    return "Subject [" + certificate.subject + "], Issued by [" + certificate.issuer +
           "], Serial [" + certificate.serialNumber + "], Thumbprint [" + certificate.thumbprint +
           "]";
}

ProvisionFiles_t::const_iterator GetFileByName(const ProvisionFiles_t& files,
                                               const utf_string& name) {
    YW_LOG_VERBOSE << "looking for file [" << name << "]";
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (boost::algorithm::iequals((*it)->GetName(), name)) {
            YW_LOG_INFO << "found file [" << name << "], size [" << (*it)->Length() << "]";
            return it;
        }
    }
    return files.end();
}

utf_string GetPrivateKeysDirectory() {
    const utf_string path =
        ywCertMgmt::CertSystemStore::StorePath(kPrivateKeysStore, true, kStoreFlags);
    YW_LOG_VERBOSE << "returns [" << path << "]";
    return path;
}

// A subject names the certificate's file in its store: it must stay one
// path component.
void CheckSubject(const utf_string& subject) {
    if (!ywCore::IsSinglePathComponent(subject, false)) {
        ThrowW32Exception("invalid certificate subject [" + subject + "]", kInvalid);
    }
}

// The received file on disk at a new temporary path, removed with the
// holder.
ywAsyncRpcCommon::IFileHolder_ptr_t FileOnDisk(ywAsyncRpcCommon::IDataExchange& file,
                                               const utf_string& name) {
    return file.GetAsFile(ywAsyncRpcCommon::MakeTempFilePath(name, 0));
}

// The store's folder (made when missing) and the subject's ".pem" file.
utf_string StoreTarget(const utf_string& store, const utf_string& subject) {
    return ywCertMgmt::CertSystemStore::StorePath(store, false, kStoreFlags) + "/" + subject +
           ".pem";
}

// The criteria, except for the certificates named by thumbprint.
class SparingComparer : public ywCertMgmt::ICertificateComparer {
public:
    SparingComparer(const certificateinfo& criteria, const std::vector<utf_string>& spared)
        : m_criteria(criteria), m_spared(spared) {}
    bool IsMatch(const certificateinfo& candidate) const override {
        for (const auto& thumbprint : m_spared) {
            if (ywCertMgmt::SameCertificateText(candidate.thumbprint, thumbprint, true)) {
                return false;
            }
        }
        return m_criteria.IsMatch(candidate);
    }

private:
    const certificateinfo& m_criteria;
    const std::vector<utf_string>& m_spared;
};

std::size_t DeleteSparing(const utf_string& store, const certificateinfo& cert, DWORD flags,
                          const std::vector<utf_string>& spared) {
    YW_LOG_INFO << "Deleting certificate." << CertificateLine(cert);
    std::size_t deleted = 0;
    if (ywCertMgmt::CertSystemStore::ExistsStore(store, flags) == 0) {
        ywCertMgmt::certificateenumerator enumerator;
        deleted =
            enumerator.deletecertificatefromstore(store, SparingComparer(cert, spared), flags);
    }
    YW_LOG_INFO << "Deleted [" << deleted << "] certificates, store [" << store << "], subject ["
                << cert.subject << "]";
    return deleted;
}

certificateinfo SubjectOnly(const utf_string& subject) {
    certificateinfo record;
    record.subject = subject;
    return record;
}

}  // namespace

DWORD CProvisionAgent::Provision() {
    for (const auto& file : m_files) {
        YW_LOG_INFO << "File [" << file->GetName() << "], size [" << file->Length() << "]";
    }
    utf_string password = Message(m_messages, "password");
    utf_string passwordHex = Message(m_messages, "password_hex");
    YW_LOG_INFO << "Password length [" << password.size() << "]";
    YW_LOG_INFO << "Password_hex length [" << passwordHex.size() << "]";
    utf_string decoded = ywCore::HexStringToString(passwordHex);
    YW_LOG_INFO << "Decoded Password length [" << decoded.size() << "], passwords equality ["
                << (decoded == password ? 1 : 0) << "]";
    ApplyMessages();

    DWORD result = m_provisionCode;
    if (result == 0) {
        // Undoes what this object wrote unless the configuration save takes
        // over the decision.
        ywCore::auto_resource cleanup([this] { RemoveWrittenFiles(); });
        se_exception_initializer guard;
        try {
            // Both certificates are loaded and checked before anything is
            // written or deleted.
            const auto caFile = GetFileByName(m_files, "ca_certificate");
            if (caFile == m_files.end()) ThrowW32Exception("CA Certificate not found", kNotFound);
            const auto caHolder = FileOnDisk(**caFile, "ca_cert");
            const utf_string caPath = caHolder->GetFileName();
            X509* loaded = nullptr;
            const DWORD caLoad =
                zvCertMgtX509::OpenSSLFileHelpers::loadFromDERfile(caPath, "", &loaded, nullptr);
            std::unique_ptr<X509, X509Free> caCertificate(loaded);
            if (caLoad != 0) {
                ThrowW32Exception(
                    "DWORD ProvisionClientLib::CProvisionAgent::Provision()- failed "
                    "to load DER certificate from file [" +
                        caPath + "]",
                    kNotACertificate);
            }
            const auto ca = ywCertMgmt::CertificateContext::LoadFromDERFile(caPath, "");
            CheckSubject(ca.GetSubject());

            const auto certFile = GetFileByName(m_files, "certificate");
            if (certFile == m_files.end()) ThrowW32Exception("Certificate not found", kNotFound);
            const auto certHolder = FileOnDisk(**certFile, "cert");
            const utf_string certPath = certHolder->GetFileName();
            const auto agent = ywCertMgmt::CertificateContext::LoadFromPKCS12File(
                certPath, password, TlsProvider::instance()->GetProvider().get_libctx());
            CheckSubject(agent.GetSubject());
            if (!boost::algorithm::iequals(agent.GetSubject(), m_certSubject)) {
                ThrowW32Exception("Installed certificate subject [" + agent.GetSubject() +
                                      "] does not match expected agent certificate subject [" +
                                      m_certSubject + "]",
                                  kInvalid);
            }
            m_newThumbprints = {ca.GetThumbprint(), agent.GetThumbprint()};

            InstallCaCertificate(ca, caPath);

            CheckAndFixMachineKeysSecurity();
            RecordAgentCertificateDeletions();

            const utf_string target = StoreTarget(m_certStore, agent.GetSubject());
            const DWORD exported =
                ExportRecorded(target, [&] { return agent.exportToPEMFile(target, ""); });
            if (exported != 0) {
                YW_LOG_ERROR << "failed to export PKCS12 certificate to [" << target
                             << "]. Agent certificate was not exported!";
            }
            m_installedCerts.emplace_back(agent.GetCertContext(), true);
            YW_LOG_INFO << "Certificate install returned code [" << exported << "], file ["
                        << certPath << "], number of certificates [" << m_installedCerts.size()
                        << "]";
            if (exported != 0) ThrowW32Exception("Failed to install certificate", exported);
            if (m_installedCerts.size() != 1) {
                ThrowW32Exception("Only one agent certificate is currently supported", kInvalid);
            }
        }
        YW_GUARD_CATCH(guard)
        result = guard.GetErrorCode();
        if (result != 0) {
            cleanup.Release();
        } else {
            cleanup.Detach();
            SetConfigSaveHooks([this] { RunRecordedDeletions(); },
                               [this] { RemoveWrittenFiles(); });
        }
    }
    ywCore::WipeString(password);
    ywCore::WipeString(passwordHex);
    ywCore::WipeString(decoded);
    return result;
}

void CProvisionAgent::InstallCaCertificate(const ywCertMgmt::CertificateContext& received,
                                           const utf_string& caFile) {
    m_caCerts.clear();
    ywCertMgmt::certificateenumerator enumerator;
    if (ywCertMgmt::CertSystemStore::ExistsStore(m_caStore, kStoreFlags) == 0) {
        enumerator.enumerate(m_caStore, m_caCerts,
                             ywCertMgmt::CertificateSubjectComparer(m_caCertSubject),
                             kEnumerateFlags);
    }
    if (!m_caCerts.empty()) {
        YW_LOG_INFO << "Found already installed CA Certificates, store [" << m_caStore
                    << "], subject [" << m_caCertSubject << "], number of certificates ["
                    << m_caCerts.size() << "]";
        certificateinfo wanted;
        wanted.thumbprint = received.GetThumbprint();
        wanted.serialNumber = received.GetSerialNumber();
        const bool deleteExisting = m_caCerts.size() == 1;
        YW_LOG_INFO << "Checking CA store [" << m_caStore << "] for CA Certificate serial number ["
                    << wanted.serialNumber << "], thumbprint [" << wanted.thumbprint
                    << "], delete existing flag [" << (deleteExisting ? 1 : 0) << "]";
        for (const auto& found : m_caCerts) {
            YW_LOG_INFO << "Loaded from the Windows store." << CertificateLine(found);
            if (wanted.IsMatch(found)) {
                YW_LOG_INFO << "CA Certificate is already installed, store [" << m_caStore
                            << "], subject [" << m_caCertSubject << "], number of certificates ["
                            << m_caCerts.size() << "]";
                return;
            }
            // Deleted once the configuration naming the new CA is saved.
            if (deleteExisting) m_recordedDeletions.push_back({m_caStore, found, kStoreFlags});
        }
    }

    m_caCerts.clear();
    const utf_string target = StoreTarget(m_caStore, received.GetSubject());
    const DWORD exported =
        ExportRecorded(target, [&] { return received.exportToPEMFile(target, ""); });
    if (exported != 0) {
        YW_LOG_ERROR << "failed to export CA DER certificate to [" << target
                     << "]. CA certificate was not exported!";
    }
    enumerator.enumerate(m_caStore, m_caCerts,
                         ywCertMgmt::CertificateSubjectComparer(m_caCertSubject), kEnumerateFlags);
    YW_LOG_INFO << "CA Certificate install returned code [" << exported << "], file [" << caFile
                << "], number of certificates [" << m_caCerts.size() << "]";
    if (exported == 0) m_caInstalled = true;
    for (const auto& certificate : m_caCerts) YW_LOG_INFO << CertificateLine(certificate);
    if (exported != 0) ThrowW32Exception("Failed to install CA certificate", exported);
}

void CProvisionAgent::RecordAgentCertificateDeletions() {
    const auto* settings = ywCertMgmt::CertificateAgentConfig::instance();
    const utf_string configuredStore = settings->GetCertStore();
    const utf_string configuredSubject = settings->GetCertSubject();
    const utf_string serverSubject =
        ywCertMgmt::CertificateAgentConfig::MakeServerSubjectName(m_deviceID);
    const bool serverFlag = boost::algorithm::iequals(configuredSubject, serverSubject);
    const bool caFlag = boost::algorithm::iequals(configuredSubject, m_caCertSubject);
    const bool allowDelete = !serverFlag && !caFlag;
    YW_LOG_INFO << "Config file certificate: Store [" << configuredStore << "], Subject ["
                << configuredSubject << "], Store type [" << settings->GetCertStoreType()
                << "]. Server flag [" << (serverFlag ? 1 : 0) << "], CA flag [" << (caFlag ? 1 : 0)
                << "], allow delete [" << (allowDelete ? 1 : 0) << "]";
    // The flags of the store type: 0.
    const ywCertMgmt::CertificateData_t storeType;
    if (allowDelete) {
        m_recordedDeletions.push_back(
            {configuredStore, SubjectOnly(configuredSubject), storeType.GetStoreFlags()});
    } else {
        YW_LOG_INFO << "Config file certificate subject name is equal to Server or CA subject "
                       "name ["
                    << serverSubject << "]. Config certificate will not be deleted.";
    }
    m_recordedDeletions.push_back(
        {m_certStore, SubjectOnly(m_certSubject), storeType.GetStoreFlags()});
}

DWORD CProvisionAgent::ExportRecorded(const utf_string& target,
                                      const std::function<DWORD()>& exportFile) {
    WrittenFile_t written;
    written.path = target;
    struct stat status {};
    if (::lstat(target.c_str(), &status) == 0) {
        // Without its content the file could not be written back.
        if (!S_ISREG(status.st_mode) || !ywCore::ReadFileAsString(target, written.content)) {
            ThrowW32Exception("cannot read the certificate file [" + target + "] to replace",
                              ZV_EIO);
        }
        written.replaced = true;
        written.mode = status.st_mode & 07777;
    }
    const DWORD exported = exportFile();
    if (exported == 0) m_writtenFiles.push_back(std::move(written));
    return exported;
}

void CProvisionAgent::RunRecordedDeletions() {
    for (const auto& deletion : m_recordedDeletions) {
        se_exception_initializer guard;
        try {
            DeleteSparing(deletion.store, deletion.certificate, deletion.flags, m_newThumbprints);
        }
        YW_GUARD_CATCH(guard)
    }
    m_recordedDeletions.clear();
    m_writtenFiles.clear();
}

void CProvisionAgent::RemoveWrittenFiles() {
    for (auto it = m_writtenFiles.rbegin(); it != m_writtenFiles.rend(); ++it) {
        DWORD code = 0;
        utf_string error;
        if (it->replaced) {
            code = ywCore::ReplaceFileContent(it->path, it->content, error);
            if (code == 0 && ::chmod(it->path.c_str(), it->mode) != 0) code = errno;
        } else {
            boost::system::error_code ec;
            fs::remove(it->path, ec);
            code = static_cast<DWORD>(ec.value());
            error = ec.message();
        }
        ywCore::WipeString(it->content);
        YW_LOG(code == 0 ? ywCore::logger::info : ywCore::logger::error)
            << (it->replaced ? "restored [" : "removed [") << it->path << "], code [" << code << "]"
            << (error.empty() ? "" : ", error [" + error + "]");
    }
    m_writtenFiles.clear();
    m_recordedDeletions.clear();
    m_installedCerts.clear();
    m_caInstalled = false;
}

DWORD CProvisionAgent::Provision(const ywCertMgmt::CertificateData_t& data,
                                 const utf_string& overrideDeviceId) {
    YW_LOG_INFO << "overrideDeviceId [" << overrideDeviceId
                << "], certificate data: " << data.ToString(", ");
    se_exception_initializer guard;
    try {
        m_installedCerts.clear();
        m_caCerts.clear();
        m_caStore = ywCore::DefaultCertSettings::GetStore();
        m_certStore = data.store;

        certificateinfo wanted;
        wanted.subject = data.subject;
        wanted.serialNumber = data.serialNumber;
        wanted.thumbprint = data.thumbprint;
        ywCertMgmt::certificateenumerator enumerator;
        ywCertMgmt::certificateenumerator::list_t found;
        enumerator.enumerate(m_certStore, found, ywCertMgmt::RefCertificateInfoComparer(wanted),
                             kEnumerateFlags);
        m_installedCerts.assign(found.begin(), found.end());
        if (m_installedCerts.size() != 1) {
            ThrowW32Exception(
                "Invalid number of certificates [" + std::to_string(m_installedCerts.size()) + "]",
                kInvalid);
        }
        m_certSubject = m_installedCerts.front().subject;
        m_caCertSubject = m_installedCerts.front().issuer;
        m_messages["cert_subject"] = m_certSubject;
        m_messages["ca_cert_subject"] = m_caCertSubject;
        if (m_certSubject != m_caCertSubject) {
            enumerator.enumerate(m_caStore, m_caCerts,
                                 ywCertMgmt::CertificateSubjectComparer(m_caCertSubject),
                                 kEnumerateFlags);
            if (m_caCerts.size() != 1) {
                ThrowW32Exception("Failed to load CA certificate [" + m_caCertSubject +
                                      "], loaded [" + std::to_string(m_caCerts.size()) + "]",
                                  kInvalid);
            }
        }
        utf_string deviceId = overrideDeviceId;
        if (deviceId.empty()) {
            deviceId = m_requestProvisioning ? MakeRunProvisionDeviceID()
                                             : ExtractDeviceIDFromCertsubject(m_certSubject, true);
        }
        m_messages["deviceID"] = deviceId;
        // The configuration must name the store the certificate was found
        // in; without the entry the messages would reset it to the default.
        m_messages["cert_store"] = data.store;
        YW_LOG_INFO << "device ID [" << deviceId << "], CA Certificate Subject [" << m_caCertSubject
                    << "], Certificate Subject [" << m_certSubject << "]";
        ApplyMessages();
        m_message.clear();
    }
    YW_GUARD_CATCH(guard)
    return guard.GetErrorCode();
}

const ywCertMgmt::certificateinfo* CProvisionAgent::GetInstalledAgentCertificate() const {
    return m_installedCerts.size() == 1 ? &m_installedCerts.front() : nullptr;
}

std::size_t CProvisionAgent::DeleteCert(const utf_string& store, const certificateinfo& cert,
                                        DWORD flags) {
    return DeleteSparing(store, cert, flags, {});
}

std::size_t CProvisionAgent::DeleteCerts(const utf_string& store,
                                         const std::vector<certificateinfo>& certs, DWORD flags) {
    YW_LOG_INFO << "store [" << store << "], certificates [" << certs.size() << "]";
    std::size_t deleted = 0;
    for (const auto& cert : certs) deleted += DeleteCert(store, cert, flags);
    return deleted;
}

std::size_t CProvisionAgent::GetCertificatesNumber(const utf_string& store,
                                                   const utf_string& subject) {
    if (ywCertMgmt::CertSystemStore::ExistsStore(store, kStoreFlags) != 0) return 0;
    ywCertMgmt::certificateenumerator enumerator;
    ywCertMgmt::certificateenumerator::list_t found;
    enumerator.enumerate(store, found, ywCertMgmt::CertificateSubjectComparer(subject),
                         kEnumerateFlags);
    YW_LOG_INFO << "Certificate enumerator : store [" << store << "], subject [" << subject
                << "], returned number of certificates [" << found.size() << "]";
    for (const auto& certificate : found) YW_LOG_INFO << CertificateLine(certificate);
    return found.size();
}

utf_string CProvisionAgent::ExtractDeviceIDFromCertsubject(const utf_string& subject,
                                                           bool checkGuid) {
    utf_string id;
    const auto open = subject.find('(');
    if (open != utf_string::npos) {
        const auto close = subject.find(')', open + 1);
        id = subject.substr(open + 1,
                            close == utf_string::npos ? utf_string::npos : close - open - 1);
    }
    YW_LOG_INFO << "Device ID [" << id << "] based on certificate subject [" << subject
                << "], checkGuid [" << (checkGuid ? 1 : 0) << "]";
    if (checkGuid) {
        bool isUuid = !id.empty();
        try {
            if (isUuid) boost::uuids::string_generator()(id);
        } catch (const std::exception&) {
            isUuid = false;
        }
        if (!isUuid) {
            ThrowW32Exception("Failed to extract device ID [" + id +
                                  "] from certificate subject [" + subject + "]",
                              kInvalid);
        }
    }
    return id;
}

DWORD CProvisionAgent::MachineKeysAccessCheck() {
    const utf_string directory = GetPrivateKeysDirectory();
    if (directory.empty()) return kNoKeysDirectory;
    const utf_string path = directory + "/" + zv::uuid::ToText(zv::uuid::Generate()) + ".tmp";
    DWORD result = 0;
    se_exception_initializer guard;
    try {
        ywAsyncRpcCommon::CFileData file(path,
                                         ywAsyncRpcCommon::CFileData::CreateNew |
                                             ywAsyncRpcCommon::CFileData::DeleteOnClose |
                                             ywAsyncRpcCommon::CFileData::KeepName,
                                         0, 1);
        boost::system::error_code ec;
        const auto status = fs::status(path, ec);
        result = ec || status.type() == fs::file_not_found ? kNotFound : 0;
        file.Close();
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) result = kNoKeysDirectory;
    YW_LOG(result == 0 ? ywCore::logger::info : ywCore::logger::warning)
        << "test path [" << path << "], error code [0x" << std::hex << result << std::dec << "]";
    return result;
}

DWORD CProvisionAgent::FixMachineKeysSecurity() {
    YW_LOG_INFO << "called";
    const utf_string directory = GetPrivateKeysDirectory();
    const DWORD result = ywCertMgmt::CertSystemStore::FixPathSecurity(directory);
    struct stat status {};
    const mode_t permissions = ::stat(directory.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    YW_LOG(result == 0 ? ywCore::logger::info : ywCore::logger::warning)
        << "path [" << directory << "], permissions [0" << std::oct << permissions << std::dec
        << "], error code [0x" << std::hex << result << std::dec << "]";
    return result;
}

DWORD CProvisionAgent::CheckAndFixMachineKeysSecurity() {
    YW_LOG_INFO << "called";
    DWORD result = MachineKeysAccessCheck();
    if (result != 0) {
        FixMachineKeysSecurity();
        result = MachineKeysAccessCheck();
    }
    YW_LOG(result == 0 ? ywCore::logger::info : ywCore::logger::warning)
        << "return error code [0x" << std::hex << result << std::dec << "]";
    return result;
}

}  // namespace ProvisionClientLib
