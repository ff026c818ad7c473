// Policies: the protections that decide what a policy may change in the
// agent configuration, the merges into the agent's and the plug-ins'
// configuration files, and the policy-template list.
#include <boost/algorithm/string/predicate.hpp>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Agent.Service.Lib/state/TaskExecuterConfigProtection.h"
#include "AsyncRpcCommon/config/ConfigSecrets.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "AsyncRpcCommon/data/FileHolder.h"
#include "core/logging/logsite.h"

using ywAsyncRpcCommon::CMapXml;
using ywAsyncRpcCommon::IConfigProtection;
using ywAsyncRpcCommon::PolicyReturn_t;

namespace {

bool Is(const utf_string& name, const char* expected) {
    return boost::algorithm::iequals(name, expected);
}

bool Succeeded(const PolicyReturn_t& result) {
    return result.applied && result.error.empty();
}

}  // namespace

namespace TaskExecuterConfigProtection {

bool IsSecretNode(const utf_string& section, const utf_string& node) {
    return ywAsyncRpcCommon::IsSecretConfigNode(section, node);
}

utf_string BoundOwner(const utf_string& section, const utf_string& node) {
    if (Is(section, AgentMessageConstants::kPluginDataSec) &&
        Is(node, AgentMessageConstants::kJobEngineKeyEntry)) {
        return AgentMessageConstants::kRecipientJobEngine;
    }
    return utf_string();
}

IConfigProtection::ConfigSectionProtection_t ConfigProtection_t::GetSectionProtection(
    const utf_string& section) const {
    if (Is(section, "target")) return Replace;
    if (Is(section, "certificate") || Is(section, "AdminTemplate")) return Protect;
    return Merge;
}

IConfigProtection::ConfigSectionProtection_t ConfigProtection_t::GetNodeProtection(
    const utf_string& section, const utf_string& node) const {
    if (Is(section, "executer") && Is(node, "deviceID")) return Protect;
    return IsSecretNode(section, node) ? ReplaceSecure : Merge;
}

IConfigProtection::ConfigSectionProtection_t PolicyProtection_t::GetSectionProtection(
    const utf_string& section) const {
    if (Is(section, "target")) return Replace;
    if (Is(section, "AdminTemplate")) return m_replaceAdminTemplate ? Replace : Protect;
    return Merge;
}

IConfigProtection::ConfigSectionProtection_t PolicyProtection_t::GetNodeProtection(
    const utf_string& section, const utf_string& node) const {
    return IsSecretNode(section, node) ? ReplaceSecure : Merge;
}

}  // namespace TaskExecuterConfigProtection

PolicyReturn_t TaskExecuter::ProcessPolicy(const utf_string& policyFile,
                                           const IConfigProtection& protection) {
    YW_LOG_INFO << __PRETTY_FUNCTION__ << " - file name [" << policyFile << "]";
    std::lock_guard<std::recursive_mutex> lock(m_configFileLock);
    const PolicyReturn_t result =
        ApplyPolicy(GetConfigFileName(""), policyFile, true, protection, Overwrite);
    if (Succeeded(result)) {
        m_asyncProcessor.ResetQueueSettings();
        m_syncProcessor.ResetQueueSettings();
    }
    return result;
}

PolicyReturn_t TaskExecuter::ProcessPolicy(const CMapXml& policy,
                                           const IConfigProtection& protection) {
    std::lock_guard<std::recursive_mutex> lock(m_configFileLock);
    const PolicyReturn_t result =
        ApplyPolicy(GetConfigFileName(""), policy, true, protection, Overwrite);
    if (Succeeded(result)) {
        m_asyncProcessor.ResetQueueSettings();
        m_syncProcessor.ResetQueueSettings();
    } else {
        YW_LOG_ERROR << __PRETTY_FUNCTION__ << " - Failed to update config file; "
                     << PolicyReturnToString(result);
    }
    return result;
}

utf_string TaskExecuter::PluginConfigFilename(const utf_string& pluginId) const {
    const utf_string name =
        m_workerProcessManager->GetPluginExecutablePath(pluginId) + GetConfigExtension();
    YW_LOG_INFO << "plugin [" << pluginId << "], config file name [" << name << "]";
    return name;
}

PolicyReturn_t TaskExecuter::ProcessWorkProcPolicy(const utf_string& policyFile,
                                                   const utf_string& pluginId) {
    YW_LOG_INFO << "file name [" << policyFile << "], plugin [" << pluginId << "]";
    std::lock_guard<std::recursive_mutex> lock(m_configFileLock);
    const utf_string configFile = PluginConfigFilename(pluginId);
    return ApplyPolicy(configFile, policyFile, false,
                       TaskExecuterConfigProtection::ConfigProtection_t(), Overwrite);
}

PolicyReturn_t TaskExecuter::SavePoliciesConfig(bool processConfig) {
    YW_LOG_VERBOSE << "processConfig flag [" << (processConfig ? 1 : 0) << "]";
    CMapXml document("configuration");
    ywAsyncRpcCommon::ConfigUtility::SetupConfigRoot(document, "");
    ywAsyncRpcCommon::ConfigUtility::SetupConfigPolicies(document, GetPolicies());
    ywAsyncRpcCommon::FileHolder_t file(ywAsyncRpcCommon::MakeTempFilePath("", 0), true);
    PolicyReturn_t result;
    utf_string error;
    if (!document.SaveXmlFile(file.GetFileName(), error)) {
        YW_LOG_WARN << "file [" << file.GetFileName() << "], " << error;
        result.error = "Failed to save policy XML file";
        return result;
    }
    std::lock_guard<std::recursive_mutex> lock(m_configFileLock);
    return ApplyPolicy(GetConfigFileName(""), file.GetFileName(), processConfig,
                       TaskExecuterConfigProtection::PolicyProtection_t(true), Overwrite);
}

void TaskExecuter::SetPolicyCount(std::size_t count) {
    std::lock_guard<std::recursive_mutex> lock(m_policyLock);
    m_policies.resize(count);
}

utf_string TaskExecuter::GetPolicy(std::size_t index) const {
    std::lock_guard<std::recursive_mutex> lock(m_policyLock);
    return index < m_policies.size() ? m_policies[index] : utf_string();
}

void TaskExecuter::SetPolicy(const utf_string& name, std::size_t index) {
    std::lock_guard<std::recursive_mutex> lock(m_policyLock);
    if (index >= m_policies.size()) m_policies.resize(index + 1);
    m_policies[index] = name;
}
