#pragma once
// Policy files merged into the agent configuration: the configuration
// template that ships beside a configuration, and the protection under which
// a template is merged (the agent's identity, targets, certificate and
// secrets stay as they are).
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

class ConfigTemplateProtection_t : public ywAsyncRpcCommon::IConfigProtection {
public:
    ConfigSectionProtection_t GetSectionProtection(const utf_string& section) const override;
    ConfigSectionProtection_t GetNodeProtection(const utf_string& section,
                                                const utf_string& node) const override;
};

// The template of a configuration file: its name followed by ".template".
utf_string ConfigTemplateNameOf(const utf_string& configFileName);

// Merges the policy file into the configuration through its own
// ApplyPolicy, creating an empty configuration file first when there is
// none; a missing policy file changes nothing ("File was not found.").
ywAsyncRpcCommon::PolicyReturn_t ProcessConfigPolicy(
    const utf_string& policyFile, ywAsyncRpcCommon::IProcessConfig& config,
    const ywAsyncRpcCommon::IConfigProtection& protection, bool processConfig,
    ywAsyncRpcCommon::IProcessConfig::Overwrite_t overwrite);

// Merges the policy file into the configuration file and saves it; nothing
// is reloaded.
ywAsyncRpcCommon::PolicyReturn_t ApplyConfigPolicy(
    const utf_string& configFileName, const utf_string& policyFile,
    ywAsyncRpcCommon::IProcessConfig::Overwrite_t overwrite,
    const ywAsyncRpcCommon::IConfigProtection& protection);

}  // namespace ProvisionClientLib
