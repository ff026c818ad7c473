#include "Provision.Client.Lib/provisioning/ProvisionAgent.h"

#include <errno.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <ios>
#include <optional>
#include <utility>

#include "AsyncRpcCommon/config/ConfigSecrets.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "Provision.Client.Lib/base/ConfigTemplate.h"
#include "Provision.Client.Lib/base/ExecutionMode.h"
#include "Provision.Client.Lib/provisioning/ConnectionInfoProvider.h"
#include "certmgmt/DefaultCertSettings.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/ReplaceFile.h"
#include "core/logging/logsite.h"
#include "core/settings/paths.h"
#include "core/text/TimeZone.h"

namespace ProvisionClientLib {

namespace {

using ywAsyncRpcCommon::CMapXml;

constexpr DWORD kConfigNotLoaded = 13;
constexpr std::int64_t kProxyDisabled = 2;
constexpr std::int64_t kProxyUseDefault = 0;
constexpr std::int64_t kProxyUserProvided = 3;

utf_string Value(const ywAsyncRpcCommon::param_map_t& messages, const utf_string& key,
                 const utf_string& defaultValue = utf_string()) {
    const auto found = messages.find(key);
    return found == messages.end() ? defaultValue : found->second;
}

// Absent, empty or unknown texts count as active.
bool IsActiveText(utf_string text) {
    boost::algorithm::to_lower(text);
    return !(text == "false" || text == "no" || text == "0");
}

// The proxy mode of the messages; absent or empty is "disabled". Anything
// but a signed decimal number throws.
std::int64_t ProxyMode(const ywAsyncRpcCommon::param_map_t& messages) {
    const utf_string text = Value(messages, "proxy_access_type");
    return text.empty() ? kProxyDisabled : boost::lexical_cast<std::int64_t>(text);
}

// An empty document with the writers' settings, filled from the file when
// one exists. 13 when it exists and does not load: saving over it would
// drop every setting it holds.
DWORD LoadExisting(const utf_string& name, CMapXml& document) {
    document.SetTrim(true);
    document.SetParserFlags(0);
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(name, ec);
    if (ec || status.type() == boost::filesystem::file_not_found) return 0;
    utf_string error;
    const bool loaded = document.LoadXml(name, error);
    YW_LOG_INFO << "config file name [" << name << "], load result [" << (loaded ? 1 : 0) << "]";
    if (loaded) return 0;
    YW_LOG_ERROR << "config file [" << name << "] cannot be loaded, not overwritten";
    return kConfigNotLoaded;
}

// Every child of the section below the root whose name is the key, without
// regard to case.
void RemoveKey(CMapXml& document, const utf_string& section, const utf_string& key) {
    CMapXml::tree_t* root = document.FindChild(document.GetRootName());
    if (root == nullptr) return;
    const auto found = root->find(section);
    if (found == root->not_found()) return;
    CMapXml::tree_t& node = root->to_iterator(found)->second;
    for (auto it = node.begin(); it != node.end();) {
        it = boost::algorithm::iequals(it->first, key) ? node.erase(it) : std::next(it);
    }
}

// The configuration file as it was before the policy template was merged
// into it, so that a write that fails afterwards leaves its content as it
// was (written for its owner only, as every configuration write is).
class ConfigFileBackup {
public:
    explicit ConfigFileBackup(const utf_string& name) : m_name(name) {
        struct stat status {};
        m_existed = ::lstat(name.c_str(), &status) == 0;
        if (m_existed && S_ISREG(status.st_mode)) {
            m_read = ywCore::ReadFileAsString(name, m_content);
        }
    }

    void Restore() const {
        DWORD code = 0;
        utf_string error;
        if (!m_existed) {
            boost::system::error_code ec;
            if (!boost::filesystem::remove(m_name, ec) && !ec) return;
            code = static_cast<DWORD>(ec.value());
        } else {
            utf_string now;
            if (!m_read || (ywCore::ReadFileAsString(m_name, now) && now == m_content)) return;
            code = ywCore::ReplaceFileContent(m_name, m_content, ywAsyncRpcCommon::kConfigFileMode,
                                              error);
        }
        YW_LOG(code == 0 ? ywCore::logger::info : ywCore::logger::error)
            << "config file [" << m_name << "] " << (m_existed ? "restored" : "removed")
            << ", code [" << code << "]" << (error.empty() ? "" : ", error [" + error + "]");
    }

private:
    utf_string m_name;
    bool m_existed = false;
    bool m_read = false;
    utf_string m_content;
};

// A failure tests choose for every configuration save; 0 writes.
std::atomic<DWORD> g_saveFailureForTests{0};

// Saves the whole document through a temporary file and logs the outcome
// and, at verbose level, the saved content with its secrets censored.
DWORD Save(const utf_string& name, const CMapXml& document) {
    DWORD code = g_saveFailureForTests.load();
    utf_string error;
    se_exception_initializer guard;
    try {
        if (code == 0) {
            code = ywCore::ReplaceFileContent(name, ywCore::xml::Write(document.GetTree()),
                                              ywAsyncRpcCommon::kConfigFileMode, error);
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) code = guard.GetErrorCode();
    // An exception without a code, or a failure without an error number,
    // still must not read as saved.
    if (code == DWORD_ALL_BITS || (code == 0 && (guard.size() != 0 || !error.empty()))) {
        code = ZV_EIO;
    }
    if (code != 0) {
        YW_LOG_ERROR << "failed to write config file [" << name << "], error [" << code << "]";
    }
    YW_LOG_INFO << "config file name [" << name << "] returns code [" << code << "]";
    if (code != 0) return code;
    // What is now on the disk; a document the writer refused is not written
    // again for the log.
    CMapXml::tree_t shown = document.GetTree();
    ywAsyncRpcCommon::CensorConfigSecrets(shown);
    YW_LOG_VERBOSE << "config file name [" << name << "], content: " << ywCore::xml::Write(shown);
    return 0;
}

}  // namespace

CProvisionAgent::CProvisionAgent(DWORD provisionCode, const ywAsyncRpcCommon::param_map_t& messages,
                                 const ProvisionFiles_t& files, bool requestProvisioning,
                                 long defaultHttpServerPort)
    : m_provisionCode(provisionCode),
      m_messages(messages),
      m_files(files),
      m_requestProvisioning(requestProvisioning),
      m_defaultHttpServerPort(defaultHttpServerPort) {
    YW_LOG_INFO << "provisionCode [" << provisionCode << "], requestProvisioning ["
                << (requestProvisioning ? 1 : 0) << "], defaultHttpServerPort ["
                << defaultHttpServerPort << "]";
}

void CProvisionAgent::ApplyMessages() {
    const utf_string defaultStore = ywCore::DefaultCertSettings::GetStore();
    m_deviceID = Value(m_messages, "deviceID");
    YW_LOG_INFO << "Device ID [" << m_deviceID << "]";
    m_caCertSubject = Value(m_messages, "ca_cert_subject");
    YW_LOG_INFO << "CA Certificate Subject [" << m_caCertSubject << "]";
    m_caStore = Value(m_messages, "ca_store", defaultStore);
    YW_LOG_INFO << "CA Certificate Store   [" << m_caStore << "]";
    m_certSubject = Value(m_messages, "cert_subject");
    YW_LOG_INFO << "Certificate Subject    [" << m_certSubject << "]";
    m_certStore = Value(m_messages, "cert_store", defaultStore);
    YW_LOG_INFO << "Certificate Store      [" << m_certStore << "]";
    m_isActive = IsActiveText(Value(m_messages, "is_active"));
    YW_LOG_INFO << "IsActive Agent         [" << (m_isActive ? 1 : 0) << "]";
    m_httpServerPort =
        Value(m_messages, "server_http_port", std::to_string(m_defaultHttpServerPort));
    YW_LOG_INFO << "Http Server listening port [" << m_httpServerPort << "]";
    m_provisionId = Value(m_messages, "provision_id");
    YW_LOG_INFO << "Provision Id [" << m_provisionId << "]";
    m_message = Value(m_messages, "message");
    YW_LOG_INFO << "Result [" << m_message << "], code [0x" << std::hex << m_provisionCode
                << std::dec << "], files number [" << m_files.size() << "]";
}

void CProvisionAgent::SetupConfigTempate(bool applyConfigTemplate,
                                         const utf_string& policyTemplateFileName) {
    m_applyConfigTemplate = applyConfigTemplate;
    m_policyTemplateFileName = policyTemplateFileName;
    YW_LOG_INFO << "policy template file name [" << policyTemplateFileName
                << "], apply config template flag [" << (applyConfigTemplate ? 1 : 0) << "]";
}

void CProvisionAgent::RecordInstalledCertificate(const ywCertMgmt::certificateinfo& certificate) {
    m_installedCerts.push_back(certificate);
}

void CProvisionAgent::SetConfigSaveHooks(ConfigSaveHook_t onSaved, ConfigSaveHook_t onSaveFailed) {
    m_onConfigSaved = std::move(onSaved);
    m_onConfigSaveFailed = std::move(onSaveFailed);
}

void CProvisionAgent::SetConfigSaveFailureForTests(DWORD code) {
    g_saveFailureForTests.store(code);
}

DWORD CProvisionAgent::WriteConfig(const utf_string& configFileName) const {
    return WriteAgentConfig(configFileName.empty()
                                ? ywAsyncRpcCommon::ProcessConfigBase::GetConfigFileName("")
                                : configFileName);
}

DWORD CProvisionAgent::WriteAgentConfig(const utf_string& name) const {
    YW_LOG_INFO << "config file name [" << name << "], apply config template flag ["
                << (m_applyConfigTemplate ? 1 : 0) << "]";
    // Whatever ends this without a saved file (a code or an exception) puts
    // back the file the template merge changed and runs the failure hook.
    std::optional<ConfigFileBackup> beforeTemplate;
    ywCore::auto_resource failed([this, &beforeTemplate] {
        if (beforeTemplate) beforeTemplate->Restore();
        if (m_onConfigSaveFailed) m_onConfigSaveFailed();
    });
    const std::int64_t proxyMode = ProxyMode(m_messages);

    if (m_applyConfigTemplate) {
        beforeTemplate.emplace(name);
        const utf_string policy = m_policyTemplateFileName.empty() ? ConfigTemplateNameOf(name)
                                                                   : m_policyTemplateFileName;
        ApplyConfigPolicy(name, policy, ywAsyncRpcCommon::IProcessConfig::DoNotOverwriteDefault,
                          ConfigTemplateProtection_t());
    }

    CMapXml document;
    if (const DWORD code = LoadExisting(name, document)) return code;
    ywAsyncRpcCommon::ConfigUtility::SetupConfigRoot(document, "");

    document.SetValue("executer", "deviceID", m_deviceID);
    document.SetValue("executer", "ExecutionMode",
                      ExecutionModeToString(m_requestProvisioning ? 1 : 0));
    if (m_requestProvisioning) {
        document.SetValue("executer", "ProvisionTimeout_ms", "600000");
    } else {
        RemoveKey(document, "executer", "ProvisionTimeout_ms");
    }
    document.SetValue("executer", "HttpServer", m_isActive ? "false" : "true");
    document.SetValue("executer", "HttpServerPort", m_httpServerPort);
    document.SetValue("executer", "HttpServerProtocol", "https");
    document.SetValue("executer", "ProvisionId", m_provisionId);

    document.SetValue("certificate", "CertStoreType", "LocalMachine");
    document.SetValue("certificate", "CertStore", m_certStore);
    document.SetValue("certificate", "CertSubject", m_certSubject);
    if (!m_installedCerts.empty()) {
        document.SetValue("certificate", "CertSerial", m_installedCerts.back().serialNumber);
        document.SetValue("certificate", "CertThumbprint", m_installedCerts.back().thumbprint);
    }
    document.SetValue("certificate", "CACertStoreType", "LocalMachine");
    document.SetValue("certificate", "CACertStore", m_caStore);
    document.SetValue("certificate", "CACertSubject", m_caCertSubject);
    const utf_string sharedSecret = Value(m_messages, "shared_secret_encrypted");
    if (!sharedSecret.empty()) {
        document.SetValue("certificate", "SharedSecret", sharedSecret);
    } else {
        RemoveKey(document, "certificate", "SharedSecret");
    }

    document.SetValue("httpproxy", "accessType", std::to_string(proxyMode));
    if (proxyMode == kProxyUserProvided) {
        document.SetValue("httpproxy", "uri", Value(m_messages, "proxy_uri"));
    }
    if (proxyMode == kProxyUserProvided || proxyMode == kProxyUseDefault) {
        document.SetValue("httpproxy", "username", Value(m_messages, "proxy_username"));
        document.SetValue("httpproxy", "password", Value(m_messages, "proxy_password_encrypted"));
    }

    if (!Value(m_messages, "target_deviceID").empty()) {
        ReadMessageTargets(m_messages).SetupConfigTargets(document);
    }

    const DWORD code = Save(name, document);
    if (code == 0) {
        failed.Detach();
        if (m_onConfigSaved) m_onConfigSaved();
    }
    return code;
}

DWORD CProvisionAgent::WriteCLIConfig(const utf_string& name) const {
    YW_LOG_INFO << "config file name [" << name << "]";
    CMapXml document;
    if (const DWORD code = LoadExisting(name, document)) return code;
    ywAsyncRpcCommon::ConfigUtility::SetupConfigRoot(document, "");
    document.SetValue("executer", "agentID", m_deviceID);
    return Save(name, document);
}

}  // namespace ProvisionClientLib
