#include "Agent.PluginManager.lib/operations/AmsInstallationRequest.h"

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>

#include "Agent.PluginManager.lib/deployment/PluginDeploymentEngine.h"
#include "Agent.PluginManager.lib/requests/MessageParser.h"
#include "core/errors/BasicException.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace ywPluginManager {

namespace {

// The description followed by the failure text on a line of its own.
utf_string WithFailureLines(utf_string description, const utf_string& failureText) {
    appendLine(failureText, description);
    return description;
}

// The current UTC time to the second, as 2024-03-05T14:07:09.
utf_string CurrentUtcTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (now == static_cast<std::time_t>(-1) || gmtime_r(&now, &utc) == nullptr) {
        throw std::runtime_error("could not convert calendar time to UTC time");
    }
    char text[32] = {};
    if (std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc) == 0) {
        throw std::runtime_error("could not convert calendar time to UTC time");
    }
    return text;
}

// Sets the walk's failure for a package that failed; a failed prerequisite
// hands its failure text on as well.
void MarkBlockedBy(const packageitem& package,
                   AmsInstallationRequest::DependencyInstallResult& result) {
    result.failed = true;
    result.blockingPackage = package.displayName;
    if (package.type == PackageType::prerequisite) result.failureText = package.failureText;
}

}  // namespace

void MessageParser::parse(AmsInstallationRequest& request) const {
    YW_LOG_VERBOSE << "called for AmsInstallationRequest";
    parseMessageRequest(request, "plugins");
}

AmsInstallationRequest::AmsInstallationRequest(MessageTransaction transaction_, bool reinstall_)
    : AmsDetectionRequest(std::move(transaction_)), reinstall(reinstall_) {}

AmsInstallationRequest::~AmsInstallationRequest() {
    unlinkAllDependencies(allPackages);
}

void AmsInstallationRequest::execute() {
    YW_LOG_VERBOSE << "called";
    detect();

    mergePackages(allPackages, installedPackages, false);
    mergePackages(allPackages, requestPackages, true);
    linkAllDependencies(allPackages);

    findRelevantPlugins(allPackages, requestPackages);
    const terminator_fn terminate = terminator;
    terminateRelevantPlugins(terminate);

    // From here a dependency resolves only to a package of this request: an
    // installed one that is not requested is not installed again.
    unlinkAllDependencies(requestPackages);
    linkAllDependencies(requestPackages);

    for (const auto& keyed : requestPackages) keyed.second->processingMark = packageitem::kMarkNone;
    for (const auto& keyed : requestPackages) {
        DependencyInstallResult result;
        installPackage(*keyed.second, result);
    }
}

void AmsInstallationRequest::detect() {
    YW_LOG_VERBOSE << "called";
    se_exception_initializer guard;
    for (const auto& keyed : requestPackages) {
        packageitem& package = *keyed.second;
        ResponseObject entry;
        try {
            fillPackageFields(entry, package);
            if (package.type == PackageType::prerequisite) {
                const result_info_t found = detectPrerequisite(package);
                if (found.code == result_info_t::satisfied) {
                    setInstallationResult(entry, "success", "success",
                                          "The prerequisite: " + package.displayName +
                                              " is already installed. " + found.message);
                    appendEntry(entry);
                    package.installState = InstallState::installed;
                } else {
                    package.installState = InstallState::notinstalled;
                }
            } else {
                const result_info_t found = isPluginInstalled(package);
                if (found.code != result_info_t::satisfied) {
                    package.installState = InstallState::notinstalled;
                } else if (reinstall) {
                    package.installState = InstallState::reinstall;
                    YW_LOG_INFO << "plugin '" << package.displayName
                                << "' is already installed but will be reinstalled";
                } else {
                    setInstallationResult(entry, "success", "success",
                                          "The plugin: " + package.displayName +
                                              " is already installed. " + found.message);
                    appendEntry(entry);
                    package.installState = InstallState::installed;
                }
            }
        } catch (const zv::basic_exception<std::string>& e) {
            YW_LOG_ERROR << "exception [" << e.what() << "]";
            const utf_string message =
                "AmsInstallationRequest::execute() failed for package: " + package.name +
                " Reason: " + e.what();
            YW_LOG_ERROR << message;
            reportFailure(message, entry, package);
            package.installState = InstallState::failed;
        }
        YW_GUARD_CATCH(guard)
        if (guard.size() != 0) {
            const utf_string message =
                "failed for package: " + package.name + " Reason: " + guard.GetErrorText();
            YW_LOG_ERROR << message;
            reportFailure(message, entry, package);
            package.installState = InstallState::failed;
            guard.clear();
        }
    }
}

void AmsInstallationRequest::installPackage(packageitem& package, DependencyInstallResult& result) {
    YW_LOG_INFO << "called";
    const InstallState state = package.installState;
    const auto stateNumber = static_cast<std::int32_t>(state);
    switch (state) {
        case InstallState::notinstalled:
        case InstallState::failed:
        case InstallState::reinstall:
            break;
        case InstallState::installed:
        case InstallState::actionsucceeded:
            return;
        case InstallState::actionsucceededreboot:
            result.rebootPending = true;
            result.blockingPackage = package.displayName;
            return;
        default:
            YW_LOG_VERBOSE << "called for [" << package.displayName << "], but already resolved "
                           << stateNumber;
            return;
    }

    if (package.processingMark != packageitem::kMarkNone) {
        if (state == InstallState::failed) {
            result.failed = true;
            result.blockingPackage = package.displayName;
            return;
        }
        // A package still on the walk reached again through its own
        // dependencies: the cycle can never be installed, and walking on
        // would not end.
        if (m_walking.count(&package) != 0) {
            YW_LOG_WARN << "dependency cycle at [" << package.displayName << "]";
            result.failed = true;
            result.blockingPackage = package.displayName;
            return;
        }
        YW_LOG_VERBOSE << "called for [" << package.displayName << "], but already pending "
                       << stateNumber << ", " << package.processingMark;
    }

    package.processingMark = packageitem::kMarkInProgress;
    DependencyInstallResult dependencies;
    m_walking.insert(&package);
    for (const auto& dependency : package.dependencies) {
        if (!dependency.package) {
            YW_LOG_VERBOSE << "skipping depedency [" << dependency.id << "], it was not resolved";
            continue;
        }
        if (!dependencies.failed) {
            installPackage(*dependency.package, dependencies);
        } else {
            markNotAttempted(*dependency.package, dependencies);
        }
    }
    m_walking.erase(&package);

    if (dependencies.failed) {
        package.installState = InstallState::failed;
        package.processingMark = packageitem::kMarkFailed;
        MarkBlockedBy(package, result);
        ResponseObject entry;
        fillPackageFields(entry, package);
        setInstallationResult(
            entry, "failed", "dependencyInstallationFailed",
            WithFailureLines("A dependent prerequisite '" + dependencies.blockingPackage +
                                 "' failed to be installed.",
                             dependencies.failureText));
        appendEntry(entry);
        YW_LOG_WARN << "indicates the plugin [" << package.displayName
                    << "] failed because a dependant prereq failed.";
        return;
    }
    if (dependencies.rebootPending) {
        package.installState = InstallState::failed;
        package.processingMark = packageitem::kMarkFailed;
        result.rebootPending = true;
        result.blockingPackage = package.displayName;
        ResponseObject entry;
        fillPackageFields(entry, package);
        setInstallationResult(
            entry, "pending", "pendingRebootRequired",
            "A dependent prerequisite '" + dependencies.blockingPackage + "' needs a reboot.");
        appendEntry(entry);
        YW_LOG_INFO << "indicates the plugin [" << package.displayName
                    << "] is still pending installation because a dependant prereq needs a "
                       "reboot.";
        return;
    }

    se_exception_initializer guard;
    ResponseObject entry;
    try {
        PluginDeploymentEngine::InstallResult installed;
        PluginDeploymentEngine::installPackageItem(package, transaction, installed, manifestMap);
        fillPackageFields(entry, package);
        switch (package.installState) {
            case InstallState::actionsucceeded:
                package.processingMark = packageitem::kMarkDone;
                setInstallationResult(entry, "success", "success",
                                      "The installation was successful.");
                if (installed.pingRequired) entry.set("pingStatus", "tobedone");
                appendEntry(entry);
                break;
            case InstallState::failed: {
                package.processingMark = packageitem::kMarkFailed;
                utf_string reason = installed.reason;
                if (reason.empty()) {
                    reason = package.type == PackageType::prerequisite
                                 ? "preRequisiteInstallationFailed"
                                 : "pluginInstallationFailed";
                }
                setInstallationResult(entry, "failed", reason,
                                      WithFailureLines(installed.description, package.failureText));
                appendEntry(entry);
                MarkBlockedBy(package, result);
                YW_LOG_WARN << "indicates the attempted install of " << package.id << " failed.";
                break;
            }
            case InstallState::actionsucceededreboot:
                package.processingMark = packageitem::kMarkDone;
                setInstallationResult(entry, "success", "successRebootRequired",
                                      "Installation was successful, however a reboot is required.");
                if (installed.pingRequired) entry.set("pingStatus", "tobedone");
                appendEntry(entry);
                result.rebootPending = true;
                result.blockingPackage = package.displayName;
                YW_LOG_WARN << "indicates the attempted install of " << package.id
                            << " requires a reboot.";
                break;
            default:
                break;
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        package.installState = InstallState::failed;
        package.processingMark = packageitem::kMarkFailed;
        MarkBlockedBy(package, result);
        const utf_string message =
            "failed for package: " + package.name + " Reason: " + guard.GetErrorText();
        YW_LOG_ERROR << message;
        reportFailure(message, entry, package);
    }
}

void AmsInstallationRequest::markNotAttempted(packageitem& package,
                                              DependencyInstallResult& dependentResult) {
    const InstallState state = package.installState;
    const bool open = state == InstallState::notinstalled || state == InstallState::failed ||
                      state == InstallState::reinstall;
    if (!open || package.processingMark != packageitem::kMarkNone) return;
    package.installState = InstallState::failed;
    package.processingMark = packageitem::kMarkFailed;
    ResponseObject entry;
    fillPackageFields(entry, package);
    setInstallationResult(
        entry, "failed", "dependencyInstallationFailed",
        WithFailureLines("A dependent prerequisite '" + package.displayName +
                             "' not attempted, because '" + dependentResult.blockingPackage +
                             "' already failed.",
                         dependentResult.failureText));
    appendEntry(entry);
}

void AmsInstallationRequest::reportFailure(const utf_string& message, ResponseObject& entry,
                                           packageitem& package) {
    fillPackageFields(entry, package);
    setInstallationResult(entry, "failed", "pluginInstallationFailed",
                          WithFailureLines(message, package.failureText));
    appendEntry(entry);
}

void AmsInstallationRequest::setInstallationResult(ResponseObject& entry, const utf_string& result,
                                                   const utf_string& reason,
                                                   const utf_string& description) {
    entry.set("installationResult", result);
    entry.set("reason", reason);
    entry.set("resultDescription", description);
    entry.set("timeOfAttempt", CurrentUtcTimeText());
}

}  // namespace ywPluginManager
