// The certificate verbs of the command line: installing a CA certificate
// file and a PKCS#12 agent certificate, configuring a certificate that is
// already in a store, deleting the agent certificate with its signer and
// store, and the passive provisioning that replaces the agent certificate
// by a temporary self-signed one. The install verbs build the same messages
// and files a provisioning result carries and hand them to CProvisionAgent.
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <iostream>
#include <memory>

#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "CertMgtX509/RsaEncryptDecrypt.h"
#include "CertMgtX509/x509FileHelpers.h"
#include "CertMgtX509/x509Helpers.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/provisioning/ProvisionAgent.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/tls/TlsProvider.h"
#include "certmgmt/CertSystemStore.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/CertificateEnumerator.h"
#include "certmgmt/ClientCertificate.h"
#include "certmgmt/DefaultCertSettings.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/security/hash.h"
#include "core/settings/CommandLineArgs.h"
#include "core/settings/ProgramInfo.h"
#include "core/text/codecs.h"

namespace ProvisionClientLib {

namespace {

constexpr DWORD kNotFound = 2;
constexpr DWORD kBadData = 13;
constexpr DWORD kInvalidParameter = 22;
constexpr DWORD kNoPassword = 0xFFFFFFFF;
// The store operations only log their flags.
constexpr DWORD kStoreFlags = 0x21000;

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

bool IsHexF(char c) {
    return c == 'F' || c == 'f';
}

// A received file as CProvisionAgent finds it: the file on disk under the
// name the server would have given it.
std::shared_ptr<ywAsyncRpcCommon::IDataExchange> NamedFile(const utf_string& path,
                                                           const utf_string& name) {
    auto file = std::make_shared<ywAsyncRpcCommon::CFileData>(
        path, ywAsyncRpcCommon::CFileData::OpenExisting, 0, 0);
    file->SetName(name);
    return file;
}

bool FileExists(const utf_string& path) {
    boost::system::error_code ec;
    return boost::filesystem::exists(path, ec);
}

// The proxy arguments, the credentials decrypted with the private key of
// the agent certificate being installed.
ywAsyncRpcCommon::ProxyInfo_t ProxyFromArguments(ywCore::CommandLineArgs& args, X509* certificate,
                                                 EVP_PKEY* key) {
    ywAsyncRpcCommon::ProxyInfo_t proxy;
    proxy.SetMode(
        ywAsyncRpcCommon::ProxyInfo_t::ModeFromString(args.GetString("proxy_access_type")));
    proxy.setUri(args.GetString("proxy_uri"));
    const utf_string encryptedUser = args.GetString("proxy_username");
    const utf_string encryptedPassword = args.GetString("proxy_password");
    utf_string user;
    utf_string password;
    if (!encryptedUser.empty() || !encryptedPassword.empty()) {
        std::unique_ptr<zvCertMgtX509::RsaEncryptDecrypt> rsa;
        try {
            rsa = std::make_unique<zvCertMgtX509::RsaEncryptDecrypt>(
                ywCertMgmt::AutoCertContext_X509_t(certificate, false),
                ywCertMgmt::Auto_EVP_PKEY_t(key, false));
        } catch (const std::exception& e) {
            YW_LOG_ERROR << "failed to use the provisioning certificate's key: " << e.what();
        }
        if (!encryptedUser.empty()) {
            if (rsa) user = rsa->DecryptBase64Text(encryptedUser);
            if (user.empty()) {
                YW_LOG_ERROR << "failed to decrypt username using provisioning certificate";
            }
        }
        if (!encryptedPassword.empty()) {
            if (rsa) password = rsa->DecryptBase64Text(encryptedPassword);
            if (password.empty()) {
                YW_LOG_ERROR << "failed to decrypt password using provisioning certificate";
            }
        }
    }
    if (!user.empty() || !password.empty()) {
        YW_LOG_INFO << "setting proxy credentials username[" << user << "]";
        proxy.SetCredential(std::make_shared<ywCore::credential>(
            boost::algorithm::trim_copy(user).c_str(), password.c_str()));
    } else if (proxy.GetMode() == ywAsyncRpcCommon::ProxyInfo_t::user_provided) {
        // The proxy stays "user_provided" and is then used without
        // credentials: the operator asked for that proxy.
        YW_LOG_ERROR << "wrong proxy credentials were passed: access type [user_provided] "
                        "without a username or password that decrypts";
    }
    // A password written into the URI stays out of the log.
    YW_LOG_INFO << "setting proxy accessType[" << proxy.GetMode() << "], uri["
                << ywCore::ShowableUri(proxy.GetUri()) << "]";
    return proxy;
}

}  // namespace

// ---- password derived from the CA certificate ------------------------------

utf_string CmdLineProvisioner::CaPasswordSerialRest(const utf_string& serial) {
    std::size_t at = 0;
    const std::size_t n = serial.size();
    while (at + 1 < n) {
        if (serial[at] == '0' && serial[at + 1] == '0') {
            if (at + 2 >= n) break;
            at += 2;
        } else if (serial[at] == '0') {
            if (at + 3 < n && IsHexF(serial[at + 1]) && IsHexF(serial[at + 2])) {
                at += 3;
            } else {
                break;
            }
        } else if (IsHexF(serial[at]) && IsHexF(serial[at + 1]) && at + 2 < n) {
            at += 2;
        } else {
            break;
        }
    }
    return serial.substr(at);
}

utf_string CmdLineProvisioner::DeriveCaCertPassword(const utf_string& subject,
                                                    const utf_string& serial,
                                                    const utf_string& thumbprint) {
    utf_string text = subject + boost::algorithm::to_upper_copy(CaPasswordSerialRest(serial)) +
                      boost::algorithm::to_upper_copy(thumbprint);
    boost::algorithm::erase_all(text, " ");
    auto hash = zv::crypt::ossl::Hash::sha256(TlsProvider::instance()->GetProvider());
    hash->update(text.data(), text.size());
    return ywCore::Base64Encode(hash->get(), false);
}

// ---- installcert ---------------------------------------------------------------

DWORD CmdLineProvisioner::InstallWithCertificate(const ywCore::CommandLineArgs& arguments) {
    static const utf_char* const where = __PRETTY_FUNCTION__;
    YW_LOG_INFO << "called";
    ywCore::CommandLineArgs args = arguments;
    const utf_string caFile = GetRelativeConfigPath(args.GetString("ca_cert"), args);
    if (caFile.empty()) {
        ThrowProvisionError(where, "ca_cert parameter for CA certificate filename is required",
                            kInvalidParameter);
    }
    const utf_string certFile = GetRelativeConfigPath(args.GetString("cert"), args);
    if (certFile.empty()) {
        ThrowProvisionError(where, "cert parameter for Agent certificate filename is required",
                            kInvalidParameter);
    }
    utf_string password = args.GetString("pwd");
    ReadPasswordFile(args, password);
    const bool caPassword = args.GetBool("ca_pwd", false);
    const bool runProvision = args.GetBool("run_provision", false);

    ywAsyncRpcCommon::param_map_t messages;
    ConfigProvisionMessages(args, messages);
    ProvisionFiles_t files;

    if (!FileExists(caFile)) {
        ThrowProvisionError(
            where, "InstallWithCertificate - CA Certificate file [" + caFile + "] does not exist.",
            kNotFound);
    }
    X509* loaded = nullptr;
    const DWORD caLoad =
        zvCertMgtX509::OpenSSLFileHelpers::loadFromDERfile(caFile, "", &loaded, nullptr);
    X509Ptr ca(loaded);
    if (caLoad != 0 || !ca) {
        ThrowW32Exception(
            utf_string(where) + " - failed to load DER certificate from file [" + caFile + "]",
            kBadData);
    }
    const utf_string caSubject = zvCertMgtX509::OpenSSLHelpers::x509_subject(ca.get());
    messages["ca_cert_subject"] = caSubject;
    files.push_back(NamedFile(caFile, "ca_certificate"));
    YW_LOG_INFO << "CA certificate subject [" << caSubject << "], file [" << caFile << "]";
    if (caPassword) {
        password = DeriveCaCertPassword(caSubject,
                                        zvCertMgtX509::OpenSSLHelpers::x509_serial_number(ca.get()),
                                        zvCertMgtX509::OpenSSLHelpers::x509_fingerprint(ca.get()));
        YW_LOG_INFO << "certificate password was derived from CA certificate";
    }
    if (args.Has("ca_store")) {
        messages["ca_store"] = args.GetString("ca_store");
        YW_LOG_INFO << "CA Certificate store [" << messages["ca_store"] << "]";
    }
    if (password.empty()) password = GetCertPasswordFromDialog();
    if (password.empty()) {
        YW_LOG_ERROR << "cert password is still empty. Aborting operation.";
        ThrowProvisionError(where, "Certificate password is still empty", kNoPassword);
    }
    if (!FileExists(certFile)) {
        ThrowProvisionError(
            where, "InstallWithCertificate - Certificate file [" + certFile + "] does not exist.",
            kNotFound);
    }

    X509Ptr certificate;
    KeyPtr key;
    void* const libraryContext = TlsProvider::instance()->GetProvider().get_libctx();
    for (;;) {
        X509* loadedCert = nullptr;
        EVP_PKEY* loadedKey = nullptr;
        const DWORD rc = zvCertMgtX509::OpenSSLFileHelpers::loadFromPKCS12File(
            certFile, password, libraryContext, &loadedCert, &loadedKey, nullptr);
        certificate.reset(loadedCert);
        key.reset(loadedKey);
        if (rc == 0 && certificate) break;
        const utf_string text = "Failed to load PKCS12 certificate [" + certFile + "]";
        YW_LOG_ERROR << text;
        if (GetCertPasswordDialog()) {
            ywCore::ShowMessage(text, "Zorvik Agent Provisioning", 0);
        } else if (IsConsoleEcho()) {
            std::cout << text << std::endl;
        }
        password = GetCertPasswordFromDialog();
        if (password.empty()) {
            ThrowW32Exception(utf_string(where) +
                                  " - failed to load PKCS12 certificate from file [" + certFile +
                                  "]",
                              kBadData);
        }
    }

    messages["password"] = password;
    messages["password_hex"] = ywCore::BytesToHexString(password, true, false);
    const utf_string subject = zvCertMgtX509::OpenSSLHelpers::x509_subject(certificate.get());
    messages["cert_subject"] = subject;
    files.push_back(NamedFile(certFile, "certificate"));
    YW_LOG_INFO << "certificate subject [" << subject << "], file [" << certFile << "]";
    utf_string deviceId = args.GetString("device_id");
    if (deviceId.empty() && !runProvision) {
        deviceId = CProvisionAgent::ExtractDeviceIDFromCertsubject(subject, true);
    }
    // With "run_provision" and no "device_id" the ID is still empty here: the
    // server gives the real one when the agent provisions.
    if (deviceId.empty()) deviceId = MakeRunProvisionDeviceID();
    messages["deviceID"] = deviceId;
    YW_LOG_INFO << "device ID [" << deviceId << "]";
    if (args.Has("cert_store")) {
        messages["cert_store"] = args.GetString("cert_store");
        YW_LOG_INFO << "Certificate store [" << messages["cert_store"] << "]";
    }
    messages["message"] =
        "InstallWithCertificate - device ID [" + deviceId + "], certificate [" + subject + "]";

    XmlParameters_t section = ReadConfigSection("certificate");
    if (section.empty()) {
        YW_LOG_WARN << "section [certificate] is not found. SecureString options are not "
                       "configured.";
    } else {
        auto* settings = ywCertMgmt::CertificateAgentConfig::instance();
        settings->SetSecureStringCertSubject(section["SecureStringCertSubject"]);
        ywAsyncRpcCommon::ConfigUtility::InitSecureString(settings->GetSecureStringCertSubject(),
                                                          settings->GetCertStore(), utf_string());
        // The agent's certificate-file password, the same value the
        // configuration reader hands to the certificate settings; the key
        // files themselves are protected by their mode.
        settings->SetCertPassword(utf_string());
    }

    m_proxy = ProxyFromArguments(args, certificate.get(), key.get());
    SetupProxyMessages(messages);

    ProvisionTaskExecuter* executer = ProvisionTaskExecuter::instance();
    const utf_string configName = executer->GetConfigName();
    GetConfigFileArgument(args, configName, where);

    CProvisionAgent agent(0, messages, files, runProvision, executer->GetHttpServerPort());
    DWORD rc = agent.Provision();
    if (rc == 0) rc = agent.WriteConfig(configName);
    YW_LOG_INFO << "returns error code [" << rc << "]";
    return rc;
}

// ---- usecert -------------------------------------------------------------------

DWORD CmdLineProvisioner::UseCertificate(const ywCore::CommandLineArgs& arguments) {
    static const utf_char* const where = __PRETTY_FUNCTION__;
    YW_LOG_INFO << "called";
    ywCore::CommandLineArgs args = arguments;
    const bool runProvision = args.GetBool("run_provision", false);
    ywAsyncRpcCommon::param_map_t messages;
    ConfigProvisionMessages(args, messages);
    ProvisionTaskExecuter* executer = ProvisionTaskExecuter::instance();
    const utf_string configName = executer->GetConfigName();
    GetConfigFileArgument(args, configName, where);

    ywCertMgmt::CertificateData_t data;
    LoadConfigCertificate(args, data, where);
    if (!data.IsValid() && HasTempClientCertificate()) {
        data.storeType = "LocalMachine";
        data.store = GetTempCertStore();
        data.subject = m_tempCertInfo.subject;
        data.serialNumber = m_tempCertInfo.serialNumber;
        data.thumbprint = m_tempCertInfo.thumbprint;
    }
    if (!data.IsValid()) {
        ThrowProvisionError(where, "Certificate parameters are undefined", kInvalidParameter);
    }
    const utf_string deviceId = args.GetString("device_id");
    YW_LOG_INFO << "device ID [" << deviceId << "]";

    CProvisionAgent agent(0, messages, ProvisionFiles_t(), runProvision,
                          executer->GetHttpServerPort());
    DWORD rc = agent.Provision(data, deviceId);
    if (rc == 0) rc = agent.WriteConfig(configName);
    YW_LOG_INFO << "returns error code [" << rc << "]";
    return rc;
}

// ---- deletecert ----------------------------------------------------------------

// The certificate a deletion names and what goes with it; `allowed` is
// false for the platform's own certificate without "deleteAstrelCert".
struct CmdLineProvisioner::CertificateDeletion_t {
    ywCertMgmt::CertificateData_t data;
    bool deleteSigningCert = false;
    bool deleteCertStore = false;
    bool allowed = true;
};

CmdLineProvisioner::CertificateDeletion_t CmdLineProvisioner::PlanCertificateDeletion(
    ywCore::CommandLineArgs& args, const utf_char* where) {
    CertificateDeletion_t plan;
    if (!LoadConfigCertificate(args, plan.data, where)) {
        ThrowProvisionError(where, "Certificate parameters are undefined", kInvalidParameter);
    }
    const utf_string defaultStore = GetDefaultCertStoreName();
    bool deleteAll = false;
    if (boost::algorithm::iequals(plan.data.store, defaultStore)) {
        ywCertMgmt::certificateenumerator enumerator;
        ywCertMgmt::certificateenumerator::list_t all;
        enumerator.enumerateall(plan.data.store, all, kStoreFlags);
        deleteAll = all.size() < 3;
    }
    plan.deleteSigningCert = args.GetBool("deleteSigningCert", deleteAll);
    plan.deleteCertStore = args.GetBool("deleteCertStore", deleteAll);
    const bool deleteAstrel = args.GetBool("deleteAstrelCert", false);
    plan.allowed = !IsAstrelCertificate(plan.data) || deleteAstrel;
    YW_LOG_INFO << "deleteSigningCert [" << plan.deleteSigningCert << "], deleteCertStore ["
                << plan.deleteCertStore << "], deleteAstrelCert [" << deleteAstrel
                << "], default store [" << defaultStore
                << "], certificate: " << plan.data.ToString(", ");
    return plan;
}

DWORD CmdLineProvisioner::DeleteCertificate(const ywCore::CommandLineArgs& arguments) {
    ywCore::CommandLineArgs args = arguments;
    const CertificateDeletion_t plan = PlanCertificateDeletion(args, __PRETTY_FUNCTION__);
    if (!plan.allowed) return kNotFound;
    return DeleteCertificate(plan.data, plan.deleteSigningCert, plan.deleteCertStore);
}

DWORD CmdLineProvisioner::DeleteCertificate(const ywCertMgmt::CertificateData_t& data,
                                            bool deleteSigningCert, bool deleteCertStore) {
    YW_LOG_INFO << "delete Signing Certificate flag [" << (deleteSigningCert ? 1 : 0)
                << "], delete Certificate Store flag [" << (deleteCertStore ? 1 : 0)
                << "], certificate: " << data.ToString(", ");
    if (ywCertMgmt::CertSystemStore::ExistsStore(data.store, kStoreFlags) != 0) return kNotFound;
    ywCertMgmt::certificateinfo record;
    record.subject = data.subject;
    record.serialNumber = data.serialNumber;
    record.thumbprint = data.thumbprint;

    ywCertMgmt::IChainEngine::ChainInfo_t chain;
    if (deleteSigningCert) {
        se_exception_initializer guard;
        try {
            ywCertMgmt::certificateenumerator enumerator;
            enumerator.keep = true;
            ywCertMgmt::certificateenumerator::list_t found;
            enumerator.enumerate(data.store, found, ywCertMgmt::RefCertificateInfoComparer(record),
                                 kStoreFlags);
            YW_LOG_INFO << "found [" << found.size() << "] matching certificates";
            if (found.size() == 1) {
                ywCertMgmt::BaseClientCertificate client;
                client.CreateChainEngine(data.store, data.storeType);
                const DWORD rc = client.GetChainEngine()->GetCertificateChain(
                    chain, found.front().context, kStoreFlags, false);
                YW_LOG_INFO << "chain length [" << chain.size() << "], return code [" << rc << "]";
            } else {
                YW_LOG_WARN << "invalid number of certificates [" << found.size()
                            << "], will not delete Signing Certificate";
            }
        }
        YW_GUARD_CATCH(guard)
    }

    ywCertMgmt::certificateenumerator enumerator;
    const std::size_t deleted = enumerator.deletecertificate(data.store, record, kStoreFlags);
    YW_LOG_INFO << "deleted [" << deleted << "]";
    const DWORD result = deleted == 0 ? kNotFound : 0;

    if (deleteSigningCert) {
        if (chain.size() == 2) {
            const std::size_t signers =
                enumerator.deletecertificate(data.store, chain[1], kStoreFlags);
            YW_LOG_INFO << "deleted [" << signers << "] - Signing Certificate";
        } else {
            YW_LOG_WARN << "invalid chain length [" << chain.size()
                        << "] certificates, will not delete Signing Certificate";
        }
    }
    if (deleteCertStore) {
        se_exception_initializer guard;
        try {
            if (data.storeType == "CurrentUser") {
                ywCertMgmt::CertSystemStore::DeleteUserStore(data.store);
            } else {
                ywCertMgmt::CertSystemStore::DeleteMachineStore(data.store);
            }
        }
        YW_GUARD_CATCH(guard)
    }
    return result;
}

// ---- provision_passive ---------------------------------------------------------

DWORD CmdLineProvisioner::ProvisionPassive(const ywCore::CommandLineArgs& arguments) {
    static const utf_char* const where = __PRETTY_FUNCTION__;
    YW_LOG_INFO << "called";
    ywCore::CommandLineArgs args = arguments;
    args.Set("run_provision", "true");
    args.Set("is_active", "false");
    args.Set("cfg", "true");
    // The configured certificate is only named here and deleted once the
    // configuration naming the temporary one is written: a failure before
    // that leaves the agent its old identity.
    std::unique_ptr<CertificateDeletion_t> previous;
    {
        ywCore::CommandLineArgs copy = args;
        se_exception_initializer guard;
        try {
            previous =
                std::make_unique<CertificateDeletion_t>(PlanCertificateDeletion(copy, where));
        }
        YW_GUARD_CATCH(guard)
    }
    args.Set("cfg", "false");
    CreateTempClientCertificate(utf_string(), utf_string());
    SetupTempClientCertificate();
    const DWORD rc = UseCertificate(args);
    if (rc == 0) {
        ForgetTempClientCertificate();
        if (previous && previous->allowed) {
            se_exception_initializer guard;
            try {
                DeleteCertificate(previous->data, previous->deleteSigningCert,
                                  previous->deleteCertStore);
            }
            YW_GUARD_CATCH(guard)
        }
    }
    YW_LOG_INFO << "returns error code [" << rc << "]";
    return rc;
}

bool CmdLineProvisioner::IsAstrelCertificate(const ywCertMgmt::CertificateData_t& data) {
    const bool astrel = boost::algorithm::iequals(data.store, "My") &&
                        boost::algorithm::iequals(data.subject, "Zorvik-Astrel");
    YW_LOG_INFO << "returns [" << (astrel ? 1 : 0) << "] for certificate: " << data.ToString(", ");
    return astrel;
}

void CmdLineProvisioner::SetSetStore(const utf_string& store, bool makeDefault) {
    YW_LOG_VERBOSE << "store [" << store << "], make default [" << (makeDefault ? 1 : 0) << "]";
    if (store.empty()) {
        ThrowProvisionError(__PRETTY_FUNCTION__, "invalid parameter: empty certificate store",
                            kInvalidParameter);
    }
    m_certStore = store;
    if (makeDefault) ywCore::DefaultCertSettings::SetStore(store);
}

}  // namespace ProvisionClientLib
