// The secure-string key (a new key and certificate, every secret setting
// re-encrypted under it) and the post-upgrade step that runs before every
// reading of the configuration.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>
#include <utility>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Agent.Service.Lib/state/TaskExecuterConfigProtection.h"
#include "AsyncRpcCommon/config/ConfigSecrets.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "CertMgtX509/x509Helpers.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/directories.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/settings/XmlParameters.h"
#include "core/settings/fileutils.h"
#include "core/text/TimeZone.h"

using ywAsyncRpcCommon::CMapXml;
using ywAsyncRpcCommon::ConfigUtility;
using ywAsyncRpcCommon::PolicyReturn_t;

namespace {

constexpr DWORD kRekeySaveFailed = 5;
constexpr DWORD kConfigNotLoaded = 13;

utf_string Hex(DWORD code) {
    char text[32];
    std::snprintf(text, sizeof(text), "%lx", static_cast<unsigned long>(code));
    return text;
}

utf_string Value(const CMapXml& document, const utf_string& path) {
    const auto* node = document.FindChild(path);
    return node ? node->data() : utf_string();
}

// The clear text of a stored secure string; empty stays empty.
utf_string Decrypt(const utf_string& stored) {
    if (stored.empty()) return utf_string();
    return ywCore::securestring::FromBase64(stored).decrypted().str();
}

// Where an element records the plug-in it belongs to.
utf_string OwnerPath() {
    return utf_string(ywCore::kXmlAttributeKey) + "." + ywAsyncRpcCommon::kSettingOwnerAttribute;
}

bool Exists(const utf_string& path) {
    boost::system::error_code ec;
    return boost::filesystem::exists(path, ec);
}

// The secure-string key the configuration names, and its store.
struct NamedKey_t {
    utf_string subject;
    utf_string store;
};

NamedKey_t NamedKey(const CMapXml& config) {
    NamedKey_t key{Value(config, "configuration.certificate.SecureStringCertSubject"),
                   Value(config, "configuration.certificate.CertStore")};
    if (key.store.empty()) key.store = "cert";
    return key;
}

// Whether any secret setting of the configuration has a value.
bool HoldsSecret(const CMapXml& config) {
    if (!Value(config, "configuration.certificate.SharedSecret").empty() ||
        !Value(config, "configuration.httpproxy.password").empty()) {
        return true;
    }
    if (const auto* section = config.FindChild("configuration.PluginDataSec")) {
        for (const auto& child : *section) {
            if (ywCore::xml::IsElementName(child.first) && !child.second.data().empty()) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

DWORD TaskExecuter::InitSecureString(int keySize, ywCertMgmt::SignAlg_t signAlg) {
    YW_LOG_INFO << "keySize [" << keySize << "], signAlg [" << static_cast<int>(signAlg) << "]";
    se_exception_initializer guard;
    DWORD result = 0;
    try {
        const utf_string configFile = GetConfigName();
        if (Exists(configFile)) ProcessConfig();
        ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider().initialize();

        const utf_string subject = "CN=ZVI-Agent-SecureString-" +
                                   boost::uuids::to_string(boost::uuids::random_generator()());
        YW_LOG_INFO << "attempting to generate certificate for securestring with subject ["
                    << subject << "]";
        ywCertMgmt::Auto_EVP_PKEY_t key(zvCertMgtX509::OpenSSLHelpers::GenerateRSAKey(keySize));
        YW_LOG_VERBOSE << "RSA key is generated.";
        ywCertMgmt::AutoCertContext_X509_t certificate(zvCertMgtX509::OpenSSLHelpers::GenerateX509(
            key.get(), subject, subject, nullptr,
            zvCertMgtX509::OpenSSLHelpers::GetAlgId(signAlg)));
        YW_LOG_VERBOSE << "X509 certificate is generated.";
        ywCertMgmt::AutoCertContext_t record(new ywCertMgmt::CertContext_t());
        record.get()->certificate = std::move(certificate);
        record.get()->privateKey = std::move(key);
        const ywCertMgmt::CertificateContext context(record);
        YW_LOG_INFO << "new certificate is generated. Updating configs.";

        CMapXml document("configuration");
        ConfigUtility::SetupConfigRoot(document, "");
        ConfigUtility::SetupSecureString(SecureStringCertificateAdapter(context), "", document);

        // Re-keying stops at the first step that cannot be completed, with
        // the configuration file, its key file and the installed key as they
        // were: going on would store secrets that no key can read back.
        SecureStringRekey_t rekey;
        // An exception before the re-keyed configuration is saved undoes the
        // re-keying as a failed save does; the stopping steps undo their own.
        ywCore::auto_resource undo([this, &rekey] { UndoSecureStringRekey(rekey, utf_string()); });
        result = ApplySecureStringChangesImpl(context, utf_string(), document, rekey);
        if (result != 0) undo.Detach();
        if (result == 0) {
            std::lock_guard<std::recursive_mutex> lock(m_configFileLock);
            PolicyReturn_t merged;
            if (!Exists(configFile)) {
                if (!ywAsyncRpcCommon::SaveConfigFile(configFile, document, merged.error) &&
                    merged.error.empty()) {
                    merged.error = "the configuration file was not written";
                }
            } else if (m_secureStringMerge) {
                merged = m_secureStringMerge(configFile, document);
            } else {
                merged =
                    ApplyPolicy(configFile, document, false,
                                TaskExecuterConfigProtection::PolicyProtection_t(false), Overwrite);
            }
            if (!merged.error.empty()) {
                YW_LOG_ERROR << "failed to save re-keyed configuration: " << merged.error;
                undo.Release();
                result = kRekeySaveFailed;
            } else {
                undo.Detach();
                YW_LOG_INFO << "securestring is initialized.";
                // The old key file goes only now that no saved value needs it.
                if (!rekey.oldSubject.empty()) {
                    if (boost::algorithm::iequals(rekey.oldSubject, rekey.newSubject)) {
                        YW_LOG_WARN << "duplicate certificate subject [" << rekey.oldSubject
                                    << "], UUID internal error!";
                    } else {
                        ConfigUtility::ResetSecureString(rekey.oldSubject, rekey.store);
                    }
                }
            }
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        result = guard.GetErrorCode(0);
        YW_LOG_ERROR << "failed with error code [0x" << Hex(result) << "] - "
                     << guard.GetErrorText();
    }
    YW_LOG_INFO << "config is updated.";
    return result;
}

DWORD TaskExecuter::ApplySecureStringChanges(const ywCertMgmt::CertificateContext& context,
                                             const utf_string& password, CMapXml& document) {
    SecureStringRekey_t rekey;
    return ApplySecureStringChangesImpl(context, password, document, rekey);
}

DWORD TaskExecuter::ApplySecureStringChangesImpl(const ywCertMgmt::CertificateContext& context,
                                                 const utf_string& password, CMapXml& document,
                                                 SecureStringRekey_t& rekey) {
    const SecureStringCertificateAdapter certificate(context);
    rekey.newSubject = certificate.GetSubject();
    CMapXml config;
    {
        std::lock_guard<std::recursive_mutex> lock(m_configFileLock);
        if (!LoadConfigFile(GetConfigName(), config)) {
            YW_LOG_ERROR << "failed to load config file [" << GetConfigName() << "]";
            rekey.store = "cert";
            ConfigUtility::SetupSecureString(certificate, rekey.store, document);
            return 0;
        }
    }
    // A configuration without section "certificate" reads as an empty one:
    // the default store and no old key.
    rekey.store = Value(config, "configuration.certificate.CertStore");
    if (rekey.store.empty()) rekey.store = "cert";
    const utf_string oldSubject =
        Value(config, "configuration.certificate.SecureStringCertSubject");

    if (!oldSubject.empty()) {
        const DWORD rc = ConfigUtility::InitSecureString(oldSubject, rekey.store, password);
        if (rc != 0) {
            YW_LOG_ERROR << "old securestring key [" << oldSubject << "] cannot be loaded, code [0x"
                         << Hex(rc) << "]";
            return rc;
        }
    }

    const utf_string sharedSecret =
        Decrypt(Value(config, "configuration.certificate.SharedSecret"));
    utf_string proxyPassword;
    if (config.FindChild("configuration.httpproxy") == nullptr) {
        YW_LOG_INFO << "section [httpproxy] is missing in the config file. Exiting succeded.";
    } else {
        proxyPassword = Decrypt(Value(config, "configuration.httpproxy.password"));
    }
    // Every element, also the several of one name that belong to different
    // plug-ins, each with its owner: the merge sets each owner's own.
    std::vector<std::pair<utf_string, CMapXml::tree_t>> pluginData;
    if (const auto* section = config.FindChild("configuration.PluginDataSec")) {
        for (const auto& child : *section) {
            if (!ywCore::xml::IsElementName(child.first)) continue;
            CMapXml::tree_t entry(Decrypt(child.second.data()));
            if (const auto owner = child.second.get_optional<utf_string>(OwnerPath())) {
                entry.put(OwnerPath(), *owner);
            }
            pluginData.emplace_back(child.first, std::move(entry));
        }
    } else {
        YW_LOG_INFO << "section [PluginDataSec] is missing in the config file. Exiting succeded.";
    }

    ConfigUtility::SetupSecureString(certificate, rekey.store, document);
    const DWORD status = ConfigUtility::InitSecureString(rekey.newSubject, rekey.store, password);
    YW_LOG_INFO << "securestring initialize status [0x" << Hex(status) << "]";
    rekey.oldSubject = oldSubject;
    if (status != 0) {
        YW_LOG_ERROR << "new securestring key [" << rekey.newSubject
                     << "] cannot be loaded, code [0x" << Hex(status) << "]";
        UndoSecureStringRekey(rekey, password);
        return status;
    }

    if (sharedSecret.empty()) {
        YW_LOG_INFO << "SharedSecret is empty. Skipping updating.";
    } else {
        YW_LOG_INFO << "updating SharedSecret on securestring key update";
        document.SetValue("certificate", "SharedSecret", sharedSecret);
    }
    if (proxyPassword.empty()) {
        YW_LOG_INFO << "httpproxy/password is empty. Skipping updating.";
    } else {
        YW_LOG_INFO << "updating httpproxy/password on securestring key update";
        document.SetValue("httpproxy", "password", proxyPassword);
    }
    auto& root = *document.FindChild("configuration");
    auto& section = root.put_child("PluginDataSec", CMapXml::tree_t());
    for (auto& entry : pluginData) section.push_back(std::move(entry));
    return status;
}

void TaskExecuter::UndoSecureStringRekey(const SecureStringRekey_t& rekey,
                                         const utf_string& password) {
    if (!rekey.oldSubject.empty()) {
        const DWORD rc = ConfigUtility::InitSecureString(rekey.oldSubject, rekey.store, password);
        YW_LOG_WARN << "old securestring key [" << rekey.oldSubject << "] installed again, code [0x"
                    << Hex(rc) << "]";
    }
    if (!rekey.newSubject.empty()) ConfigUtility::ResetSecureString(rekey.newSubject, rekey.store);
}

void TaskExecuter::SetSecureStringMergeForTests(SecureStringMerge_t merge) {
    std::lock_guard<std::recursive_mutex> lock(m_configFileLock);
    m_secureStringMerge = std::move(merge);
}

DWORD TaskExecuter::MakeFirstSecureStringKey() {
    // Without a key every secret was stored as the plain Base64 of its text,
    // whatever provider this process has installed since: they are read so.
    ywCore::SetCryptoProvider(std::make_shared<ywCore::Base64CryptoProvider>());
    return InitSecureString(ywCertMgmt::DefaultKeySize(), ywCertMgmt::DefaultSignAlg());
}

DWORD TaskExecuter::PrepareSecureStringKey(utf_string& why) {
    std::lock_guard<std::recursive_mutex> lock(m_configFileLock);
    const utf_string configFile = GetConfigName();
    const auto read = [&](NamedKey_t& key) -> bool {
        CMapXml config;
        if (Exists(configFile) && !LoadConfigFile(configFile, config)) {
            why = "the configuration file [" + configFile + "] cannot be loaded";
            return false;
        }
        key = NamedKey(config);
        return true;
    };
    NamedKey_t key;
    if (!read(key)) return kConfigNotLoaded;
    if (key.subject.empty()) {
        YW_LOG_INFO << "no secure-string key is configured in [" << configFile << "], making one";
        const DWORD rc = MakeFirstSecureStringKey();
        if (rc != 0) {
            why = "no secure-string key could be made, error [0x" + Hex(rc) + "]";
            return rc;
        }
        if (!read(key)) return kConfigNotLoaded;
        if (key.subject.empty()) {
            why = "the configuration file [" + configFile + "] names no secure-string key";
            return ZV_EIO;
        }
    }
    // Also after making one: the key is the one the file names, installed.
    const DWORD rc = ConfigUtility::InitSecureString(key.subject, key.store, utf_string());
    if (rc != 0) {
        why = "the secure-string key [" + key.subject + "] cannot be loaded, error [0x" + Hex(rc) +
              "]";
    }
    return rc;
}

void TaskExecuter::EncipherClearSecrets() {
    std::lock_guard<std::recursive_mutex> lock(m_configFileLock);
    const utf_string configFile = GetConfigName();
    CMapXml config;
    if (!Exists(configFile) || !LoadConfigFile(configFile, config)) return;
    if (!NamedKey(config).subject.empty() || !HoldsSecret(config)) return;
    YW_LOG_WARN << "the configuration file [" << configFile
                << "] holds secrets but no secure-string key, enciphering them";
    const DWORD rc = MakeFirstSecureStringKey();
    if (rc != 0) {
        YW_LOG_ERROR << "the secrets of the configuration file [" << configFile
                     << "] are still not enciphered, error [0x" << Hex(rc) << "]";
    }
}

// ---- post-upgrade step -------------------------------------------------------

utf_string TaskExecuter::GetUpgradeFileName() {
    const utf_string name = zv::directories::GetProgramPath() + ".upgrade";
    YW_LOG_VERBOSE << "return [" << name << "]";
    return name;
}

utf_string TaskExecuter::GetTemplate16PolicyName() {
    const utf_string name = zv::directories::GetProgramPath() + ".template" + GetConfigExtension();
    YW_LOG_VERBOSE << "return [" << name << "]";
    return name;
}

utf_string TaskExecuter::GetTempFolder() {
    return "/tmp/";
}

utf_string TaskExecuter::DoPostUpgrade() {
    YW_SCOPE_TRACE(ywCore::logger::info);
    const utf_string templateName = GetTemplate16PolicyName();
    const utf_string markerName = GetUpgradeFileName();
    const bool fromV16 = Exists(templateName);
    const bool marker = Exists(markerName);
    utf_string status;
    if (fromV16 || marker) {
        m_postUpgradeAddressFilter.store(1);
        status = GetExecutionModeName() + " [" + GetAgentVersion() + "]";
        if (fromV16) {
            status += " Upgrade from v1.6 - deleting template file [" + templateName + "]";
            ywCore::ResetAttributesAndDeleteFile(templateName.c_str(), true);
        }
        if (marker) {
            status += " Upgrade - deleting file [" + markerName + "]";
            ywCore::ResetAttributesAndDeleteFile(markerName.c_str(), true);
        }
        if (fromV16) {
            se_exception_initializer guard;
            DWORD rc = 0;
            try {
                rc = InitSecureString(ywCertMgmt::DefaultKeySize(), ywCertMgmt::DefaultSignAlg());
            }
            YW_GUARD_CATCH(guard)
            // A re-keying that stopped is reported like one that threw: the
            // old key is still the one in use.
            if (guard.size() == 0 && rc == 0) {
                status += " Upgrade from v1.6 - upgrading securestring cert";
            } else {
                status += " Upgrade from v1.6 - upgrading securestring cert FAILED";
            }
        }
        ReportInfoEvent(status);
        TempFilesCleanup(GetTempFolder());
    }
    // The plain provisioner of the agent's configuration file: made as the
    // agent's own one is, it prepares the OpenSSL provider and the default
    // certificate store for the merge and names the template beside the file.
    ProvisionClientLib::CmdLineProvisioner provisioner(GetConfigName(), false);
    ProvisionClientLib::CmdLineProvisioner::ProcessPolicy(
        provisioner.GetConfigTemplateName(), *this,
        ProvisionClientLib::ConfigTemplateProtection_t(), false, DoNotOverwriteDefault);
    return status;
}
