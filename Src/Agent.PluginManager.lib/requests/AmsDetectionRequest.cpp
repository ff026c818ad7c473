#include "Agent.PluginManager.lib/requests/AmsDetectionRequest.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <utility>

#include "core/base/ControlCharacters.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/PathNames.h"
#include "core/logging/logsite.h"

namespace ywPluginManager {

namespace {

constexpr const char* kPluginInstalled = "The plugin is installed.";
constexpr const char* kPluginNotInstalled = "The plugin is not installed.";
constexpr const char* kNoDetectionRuleMatched = "There were no matching rules.";

}  // namespace

AmsDetectionRequest::AmsDetectionRequest(MessageTransaction transaction_)
    : AmsApplicabilityRequest(std::move(transaction_)) {}

void AmsDetectionRequest::addPackage(const packageitem_sp& package) {
    requestPackages.emplace(package->id, package);
}

void AmsDetectionRequest::reportFailure(const utf_string& message, ResponseObject& entry,
                                        packageitem& package) {
    package.installState = InstallState::unknown;
    fillPackageFields(entry, package);
    setResult(entry, "unknown", message + " Reason: " + "detectionFailed");
    appendEntry(entry);
}

void AmsDetectionRequest::execute() {
    YW_LOG_VERBOSE << "called";
    se_exception_initializer guard;
    for (const auto& keyed : requestPackages) {
        packageitem& package = *keyed.second;
        ResponseObject entry;
        fillPackageFields(entry, package);
        try {
            result_info_t result;
            if (package.type == PackageType::prerequisite ||
                !package.detectionRules.rules.empty() || !package.detectionRules.groups.empty()) {
                YW_LOG_VERBOSE << "indicates that package: " << package.displayName
                               << " is a prerequisite.";
                result = detectPrerequisite(package);
            } else {
                YW_LOG_VERBOSE << "indicates that package: " << package.displayName
                               << " is a plugin.";
                result = isPluginInstalled(package);
            }
            if (result.code == result_info_t::satisfied) {
                setResult(entry, "installed", result.message);
                package.installState = InstallState::installed;
                YW_LOG_VERBOSE << "indicates that package: " << package.displayName
                               << " is installed.";
            } else {
                setResult(entry, "notinstalled", result.message);
                package.installState = InstallState::notinstalled;
                YW_LOG_VERBOSE << "indicates that package: " << package.displayName
                               << " is NOT installed.";
            }
            resolveBinaryDownloaded(entry, package);
            appendEntry(entry);
        }
        YW_GUARD_CATCH(guard)
        if (guard.size() != 0) {
            failPackage(guard.GetErrorText(), entry, package);
            guard.Clear();
        }
    }
}

void AmsDetectionRequest::fillPackageFields(ResponseObject& entry,
                                            const packageitem& package) const {
    entry.set("id", package.id);
    entry.set("version", package.getVersion().ToString());
    entry.set("type", package.type == PackageType::plugin ? "plugin" : "prerequisite");
    entry.set("name", package.name);
}

result_info_t AmsDetectionRequest::isPluginInstalled(packageitem& package) const {
    YW_LOG_VERBOSE << "called";
    se_exception_initializer guard;
    try {
        const auto installed = installedPackages.find(package.id);
        if (installed == installedPackages.end()) {
            package.installState = InstallState::notinstalled;
            YW_LOG_VERBOSE << "Plugin '" << package.name << "' not found.";
            return {result_info_t::notsatisfied, kPluginNotInstalled};
        }
        if (installed->second->getVersion() == package.getVersion()) {
            package.installState = InstallState::installed;
            return {result_info_t::satisfied, kPluginInstalled};
        }
        package.installState = InstallState::notinstalled;
        YW_LOG_VERBOSE << "Plugin '" << package.name << "' is different version.";
        return {result_info_t::notsatisfied, kPluginNotInstalled};
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) YW_LOG_INFO << "Exception encountered: " << guard.GetErrorText();
    package.installState = InstallState::notinstalled;
    return {result_info_t::notsatisfied, kPluginNotInstalled};
}

result_info_t AmsDetectionRequest::detectPrerequisite(packageitem& package) const {
    YW_LOG_VERBOSE << "called";
    result_info_t result{result_info_t::notsatisfied, kNoDetectionRuleMatched};
    const evaluationcontext evaluation = context();
    for (const auto& rule : package.detectionRules.rules) {
        result_info_t ruleResult = rule.evaluate(evaluation);
        if (ruleResult.code == result_info_t::notapplicable) continue;
        if (ruleResult.code == result_info_t::satisfied) {
            result = {result_info_t::satisfied, ruleResult.message};
            continue;
        }
        ++package.failedDetectionCount;
        package.addFailureMessage(rule.failureMessage);
        return ruleResult;
    }
    for (const auto& grouped : package.detectionRules.groups) {
        utf_string failureMessage;
        result_info_t groupResult =
            detectPrerequisiteInGroup(grouped.first, grouped.second, failureMessage);
        if (groupResult.code == result_info_t::notapplicable) continue;
        if (groupResult.code == result_info_t::satisfied) {
            result = {result_info_t::satisfied, groupResult.message};
            continue;
        }
        ++package.failedDetectionCount;
        package.addFailureMessage(failureMessage);
        return groupResult;
    }
    return result;
}

result_info_t AmsDetectionRequest::detectPrerequisiteInGroup(const utf_string& /*groupId*/,
                                                             const group& rules,
                                                             utf_string& failureMessage) const {
    result_info_t result{result_info_t::notapplicable, kNoDetectionRuleMatched};
    const evaluationcontext evaluation = context();
    for (const auto& rule : rules.rules) {
        result_info_t ruleResult = rule.evaluate(evaluation);
        switch (ruleResult.code) {
            case result_info_t::satisfied:
                return ruleResult;
            case result_info_t::notsatisfied:
                result = ruleResult;
                failureMessage = rule.failureMessage;
                break;
            case result_info_t::error:
                YW_LOG_ERROR << "Rule evaluation error: " << ruleResult.message;
                result = ruleResult;
                failureMessage = rule.failureMessage;
                break;
            default:
                break;
        }
    }
    return result;
}

void AmsDetectionRequest::resolveBinaryDownloaded(ResponseObject& entry,
                                                  const packageitem& package) const {
    if (package.packageHashType != PackageHashType::size) {
        YW_LOG_VERBOSE << "Package hash type is not SIZE.";
        return;
    }
    std::uint64_t expected = 0;
    try {
        expected = boost::lexical_cast<std::uint64_t>(package.packageHash);
    } catch (const boost::bad_lexical_cast&) {
        YW_LOG_VERBOSE << "Lexical convert for [" << package.packageHash << "] failed!";
        return;
    }
    // The server names the file; only a name inside the staging folder is
    // looked at, never a path it chooses.
    const utf_string& name = package.packageFileName;
    if (!ywCore::IsSinglePathComponent(name, false) || ywCore::HasControlCharacter(name)) {
        YW_LOG_VERBOSE << "packageFileName [" << name << "] is not a plain file name";
        return;
    }
    const boost::filesystem::path file = boost::filesystem::path(m_stagingDirectory) / name;

    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(file, error);
    if (!error && !boost::filesystem::exists(status)) {
        error =
            boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    }
    if (error) {
        YW_LOG_VERBOSE << "Error:  " << error.message()
                       << " occured within file existance check of : \"" << file.string() << "\"";
        return;
    }
    const std::uintmax_t size = boost::filesystem::file_size(file, error);
    if (error) {
        YW_LOG_VERBOSE << "Error: " << error.value()
                       << " when trying to get file size of the file: " << file.string();
        return;
    }
    if (size == expected) {
        entry.set("binaryDownloaded", "true");
        YW_LOG_VERBOSE << "File: " << file.string() << " exist and has the right hash.";
    } else {
        YW_LOG_VERBOSE << "File: " << file.string()
                       << " does not have the right hash. (serverHash: " << expected
                       << ", clientHash: " << size << ")";
    }
}

}  // namespace ywPluginManager
