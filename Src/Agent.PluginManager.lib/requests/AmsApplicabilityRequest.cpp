#include "Agent.PluginManager.lib/requests/AmsApplicabilityRequest.h"

#include <utility>

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace ywPluginManager {

namespace {

constexpr const char* kNoMatchingRules = "There were no matching rules.";

}  // namespace

AmsApplicabilityRequest::AmsApplicabilityRequest(MessageTransaction transaction_)
    : AmsPackagingRequest(std::move(transaction_)) {}

AmsApplicabilityRequest::~AmsApplicabilityRequest() {
    unlinkAllDependencies(requestPackages);
}

void AmsApplicabilityRequest::addPackage(const packageitem_sp& package) {
    requestPackages.emplace(package->uniqueId, package);
}

void AmsApplicabilityRequest::setResult(ResponseObject& entry, const utf_string& state,
                                        const utf_string& reason) {
    entry.set("state", state);
    entry.set("reason", reason);
}

void AmsApplicabilityRequest::reportFailure(const utf_string& message, ResponseObject& entry,
                                            packageitem& package) {
    package.installState = InstallState::unknown;
    setResult(entry, "unknown", message + " Reason: " + "detectionFailed");
    appendEntry(entry);
}

void AmsApplicabilityRequest::failPackage(const utf_string& errorText, ResponseObject& entry,
                                          packageitem& package) {
    const utf_string message = "failed for package: " + package.name + " Reason: " + errorText;
    YW_LOG_ERROR << message;
    reportFailure(message, entry, package);
    package.installState = InstallState::unknown;
}

void AmsApplicabilityRequest::appendEntry(const ResponseObject& entry) {
    transaction.resultJson.clear();
    transaction.addResponse(entry);
}

void AmsApplicabilityRequest::execute() {
    YW_LOG_VERBOSE << "called";
    se_exception_initializer guard;
    for (const auto& keyed : requestPackages) {
        packageitem& package = *keyed.second;
        ResponseObject entry;
        entry.set("id", package.id);
        entry.set("uniqueId", package.uniqueId);
        try {
            const result_info_t result = checkApplicability(package.applicabilityRules);
            if (result.code == result_info_t::satisfied) {
                YW_LOG_VERBOSE << "indicates that applicability rules: " << package.uniqueId
                               << " are applicable.";
                setResult(entry, "applicable", result.message);
                appendEntry(entry);
                package.installState = InstallState::applicable;
            } else {
                YW_LOG_VERBOSE << "indicates that applicability rules: " << package.uniqueId
                               << " are not applicable.";
                setResult(entry, "notapplicable", result.message);
                appendEntry(entry);
                package.installState = InstallState::notapplicable;
            }
        }
        YW_GUARD_CATCH(guard)
        if (guard.size() != 0) {
            failPackage(guard.GetErrorText(), entry, package);
            guard.Clear();
        }
    }
}

result_info_t AmsApplicabilityRequest::checkApplicability(const applicabilityrules& rules) const {
    YW_LOG_VERBOSE << "called";
    result_info_t result{result_info_t::notapplicable, kNoMatchingRules};
    for (const auto& grouped : rules.groups) {
        result = evaluateGroup(grouped.first, grouped.second);
        if (result.code != result_info_t::satisfied) break;
    }
    return result;
}

result_info_t AmsApplicabilityRequest::evaluateGroup(
    const utf_string& /*groupId*/, const std::vector<applicabilityrule>& rules) const {
    const evaluationcontext evaluation = context();
    for (const auto& rule : rules) {
        result_info_t result = rule.evaluate(evaluation);
        if (result.code == result_info_t::satisfied) return result;
    }
    return {result_info_t::notapplicable, kNoMatchingRules};
}

}  // namespace ywPluginManager
