#pragma once
// The agent identity that one provisioning installs, and the agent
// configuration written from it: identity, execution mode, local HTTP
// server, certificate stores and subjects, shared secret, proxy and
// connection targets.
#include <functional>
#include <memory>
#include <vector>

#include "AsyncRpcCommon/data/DataExchange.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "certmgmt/CertificateInfo.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

// The files received with a provisioning task, in arrival order.
using ProvisionFiles_t = std::vector<std::shared_ptr<ywAsyncRpcCommon::IDataExchange>>;

// One provisioning's outcome: constructed for it, used, discarded.
class CProvisionAgent {
public:
    // Runs after the agent configuration was saved (the certificate
    // deletions recorded while installing), or after its save failed (the
    // clean-up of what was installed). Installing sets them.
    using ConfigSaveHook_t = std::function<void()>;

    CProvisionAgent(DWORD provisionCode, const ywAsyncRpcCommon::param_map_t& messages,
                    const ProvisionFiles_t& files, bool requestProvisioning,
                    long defaultHttpServerPort);

    // Reads the messages into the members, logging each value.
    void ApplyMessages();

    void SetupConfigTempate(bool applyConfigTemplate, const utf_string& policyTemplateFileName);
    // WriteAgentConfig of the name, or of the process's configuration file
    // when the name is empty.
    DWORD WriteConfig(const utf_string& configFileName) const;
    // Merges the policy template into the file, then writes the provisioned
    // keys and saves it whole through a temporary file. 0, 13 when an
    // existing file does not load (it is left as it was), or the system
    // error of the save (5 when there is none). A "proxy_access_type" that is
    // no decimal number throws before anything is written.
    DWORD WriteAgentConfig(const utf_string& configFileName) const;
    // Stores only the device ID as "executer"/"agentID"; codes as above.
    DWORD WriteCLIConfig(const utf_string& configFileName) const;

    // A certificate this object installed; the last one's serial number and
    // thumbprint go into the configuration.
    void RecordInstalledCertificate(const ywCertMgmt::certificateinfo& certificate);
    void SetConfigSaveHooks(ConfigSaveHook_t onSaved, ConfigSaveHook_t onSaveFailed);

private:
    DWORD m_provisionCode;
    ywAsyncRpcCommon::param_map_t m_messages;
    ProvisionFiles_t m_files;
    bool m_requestProvisioning;
    long m_defaultHttpServerPort;
    bool m_applyConfigTemplate = true;
    utf_string m_policyTemplateFileName;
    utf_string m_deviceID;
    utf_string m_message;
    utf_string m_caCertSubject;
    utf_string m_caStore;
    utf_string m_certSubject;
    utf_string m_certStore;
    std::vector<ywCertMgmt::certificateinfo> m_installedCerts;
    bool m_isActive = true;
    utf_string m_httpServerPort;
    utf_string m_provisionId;
    ConfigSaveHook_t m_onConfigSaved;
    ConfigSaveHook_t m_onConfigSaveFailed;
};

}  // namespace ProvisionClientLib
