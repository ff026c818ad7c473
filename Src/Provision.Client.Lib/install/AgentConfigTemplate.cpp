#include "Provision.Client.Lib/install/AgentConfigTemplate.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "Provision.Client.Lib/base/ConfigTemplate.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

namespace fs = boost::filesystem;

HRESULT AgentConfigTemplate::Apply(const utf_string& installPath) {
    YW_LOG_INFO << "install path [" << installPath << "]";
    bool isDirectory = !boost::algorithm::iends_with(installPath, kAgentProgramName);
    boost::system::error_code ec;
    const fs::file_status status = fs::status(fs::path(installPath), ec);
    // A path that does not exist is a successful answer: not a directory.
    if (ec && status.type() != fs::file_not_found) {
        YW_LOG_WARN << "failed to retrieve attributes for [" << installPath << "], error code ["
                    << ec.category().name() << ":" << ec.value() << "]";
    } else {
        isDirectory = fs::is_directory(status);
    }
    utf_string agentPath = installPath;
    if (isDirectory) {
        agentPath = (fs::path(installPath) / kAgentProgramName).string();
        YW_LOG_INFO << "path [" << installPath << "] is directory, agent path [" << agentPath
                    << "]";
    }
    return ApplyToProgram(agentPath);
}

HRESULT AgentConfigTemplate::ApplyToProgram(const utf_string& agentPath) {
    const utf_string configPath = ywAsyncRpcCommon::ProcessConfigBase::GetConfigFileName(agentPath);
    const utf_string templatePath = ConfigTemplateNameOf(configPath);
    YW_LOG_INFO << "agent path [" << agentPath << "], template [" << templatePath << "]";
    const ywAsyncRpcCommon::PolicyReturn_t policyResult = ApplyConfigPolicy(
        configPath, templatePath, ywAsyncRpcCommon::IProcessConfig::DoNotOverwriteDefault,
        ConfigTemplateProtection_t());
    return (policyResult.applied && policyResult.error.empty()) ? 0 : -1;
}

}  // namespace ProvisionClientLib
