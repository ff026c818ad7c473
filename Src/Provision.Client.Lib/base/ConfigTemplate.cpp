#include "Provision.Client.Lib/base/ConfigTemplate.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <initializer_list>

#include "Provision.Client.Lib/base/ConfigParser.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

namespace {

using ywAsyncRpcCommon::IConfigProtection;

bool IsOneOf(const utf_string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names) {
        if (boost::algorithm::iequals(name, candidate)) return true;
    }
    return false;
}

}  // namespace

IConfigProtection::ConfigSectionProtection_t ConfigTemplateProtection_t::GetSectionProtection(
    const utf_string& section) const {
    return IsOneOf(section, {"target", "certificate", "AdminTemplate"}) ? Protect : Merge;
}

IConfigProtection::ConfigSectionProtection_t ConfigTemplateProtection_t::GetNodeProtection(
    const utf_string& section, const utf_string& node) const {
    const bool secret = (boost::algorithm::iequals(section, "executer") &&
                         boost::algorithm::iequals(node, "deviceID")) ||
                        (boost::algorithm::iequals(section, "certificate") &&
                         boost::algorithm::iequals(node, "SharedSecret")) ||
                        (boost::algorithm::iequals(section, "httpproxy") &&
                         boost::algorithm::iequals(node, "password")) ||
                        boost::algorithm::iequals(section, "PluginDataSec");
    return secret ? Protect : Merge;
}

utf_string ConfigTemplateNameOf(const utf_string& configFileName) {
    return ywAsyncRpcCommon::ProcessConfigBase::GetDefaultTemplatePolicyName(configFileName);
}

ywAsyncRpcCommon::PolicyReturn_t ProcessConfigPolicy(
    const utf_string& policyFile, ywAsyncRpcCommon::IProcessConfig& config,
    const IConfigProtection& protection, bool processConfig,
    ywAsyncRpcCommon::IProcessConfig::Overwrite_t overwrite) {
    ywAsyncRpcCommon::PolicyReturn_t result;
    boost::system::error_code ec;
    const bool missing = !boost::filesystem::exists(policyFile, ec);
    if (missing) {
        result.error = "File was not found.";
    } else {
        const utf_string name = config.GetConfigName();
        if (!boost::filesystem::exists(name, ec)) {
            ywAsyncRpcCommon::ProcessConfigBase::CreateEmptyConfigFile(name);
        }
        result = config.ApplyPolicy(name, policyFile, processConfig, protection, overwrite);
    }
    const utf_string text = ywAsyncRpcCommon::ProcessConfigBase::PolicyReturnToString(result);
    // A policy file that is not there (the configuration's template, which
    // exists only when a server put one) is the usual case, not a failure;
    // the caller that named one says so.
    if (!result.error.empty() && !missing) {
        YW_LOG_WARN << "file [" << policyFile << "], policy " << text;
    } else {
        YW_LOG_INFO << "file [" << policyFile << "], policy " << text;
    }
    return result;
}

ywAsyncRpcCommon::PolicyReturn_t ApplyConfigPolicy(
    const utf_string& configFileName, const utf_string& policyFile,
    ywAsyncRpcCommon::IProcessConfig::Overwrite_t overwrite, const IConfigProtection& protection) {
    ConfigParser parser(configFileName);
    return ProcessConfigPolicy(policyFile, parser, protection, false, overwrite);
}

}  // namespace ProvisionClientLib
