#pragma once
// What a policy may change in the agent configuration. Policies from outside
// the agent replace the targets as a whole, leave the certificate and the
// policy-template list alone, keep the device ID and store secrets in secure
// form; documents that the agent makes itself may also set the device ID and
// the certificate section, and, when asked to, replace the template list.
#include "AsyncRpcCommon/config/ProcessConfig.h"

namespace TaskExecuterConfigProtection {

// The agent configuration's keys that hold secrets
// (ywAsyncRpcCommon::IsSecretConfigNode).
bool IsSecretNode(const utf_string& section, const utf_string& node);

// The plug-in every element of this name belongs to whatever the file
// records: the job engine's database key in "PluginDataSec" is the job
// engine's, also where an older agent or the server stored it without an
// owner. Empty for every other setting.
utf_string BoundOwner(const utf_string& section, const utf_string& node);

class ConfigProtection_t : public ywAsyncRpcCommon::IConfigProtection {
public:
    ConfigSectionProtection_t GetSectionProtection(const utf_string& section) const override;
    ConfigSectionProtection_t GetNodeProtection(const utf_string& section,
                                                const utf_string& node) const override;
    utf_string GetNodeOwner(const utf_string& section, const utf_string& node) const override {
        return BoundOwner(section, node);
    }
};

class PolicyProtection_t : public ywAsyncRpcCommon::IConfigProtection {
public:
    // With the flag set, section "AdminTemplate" is replaced, else protected.
    explicit PolicyProtection_t(bool replaceAdminTemplate)
        : m_replaceAdminTemplate(replaceAdminTemplate) {}
    ConfigSectionProtection_t GetSectionProtection(const utf_string& section) const override;
    ConfigSectionProtection_t GetNodeProtection(const utf_string& section,
                                                const utf_string& node) const override;
    utf_string GetNodeOwner(const utf_string& section, const utf_string& node) const override {
        return BoundOwner(section, node);
    }

private:
    bool m_replaceAdminTemplate;
};

}  // namespace TaskExecuterConfigProtection
