#include "Agent.PluginManager.lib/packages/packageitem.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <locale>

#include "Agent.PluginManager.lib/evaluation/DependencyDetection.h"
#include "core/errors/BasicException.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/settings/CommandLineArgs.h"
#include "core/settings/paths.h"

namespace ywPluginManager {

namespace {

constexpr DWORD kMalformedPackage = 22;

PackageHashType ConvertPackageHashType(const utf_string& text) {
    const utf_string lower = LowerRuleText(text);
    if (lower == "size") return PackageHashType::size;
    // The digest the installer verifies before a staged archive is used.
    if (lower == "sha256") return PackageHashType::sha256;
    return PackageHashType::other;
}

// The rule or dependency array under the key: null reads as an empty array,
// anything else that is no array is refused.
rjson PackageArray(const rjson& object, const utf_string& key) {
    rjson array = object.at(key);
    if (!array.is_null() && !array.is_array()) {
        throw zv::basic_exception<std::string>("Not an array");
    }
    return array;
}

// Each element of a rule or dependency array is an object.
rjson PackageArrayObject(const rjson& array, std::size_t index) {
    rjson element = array.element(index);
    if (!element.is_object()) throw zv::basic_exception<std::string>("Not an object");
    return element;
}

}  // namespace

packageitem::packageitem(const rjson& object) {
    readImpl(object);
}

void packageitem::readImpl(const rjson& object) {
    YW_LOG_VERBOSE << "called";
    id = object.at("id").to_string();
    uniqueId = object.get_value_or_default("uniqueId", uniqueId);
    name = object.get_value_or_default("name", name);
    displayName = object.get_value_or_default("displayName", displayName);
    if (object.has("type")) type = convertpackagetype(object.at("type").to_string());
    path = object.get_value_or_default("path", path);
    fileName = object.get_value_or_default("fileName", fileName);
    if (object.has("packageHashType")) {
        packageHashType = ConvertPackageHashType(object.at("packageHashType").to_string());
    }
    packageHash = object.get_value_or_default("packageHash", packageHash);
    packageFileName = object.get_value_or_default("packageFileName", packageFileName);
    packageSignature = object.get_value_or_default("packageSignature", packageSignature);
    if (object.has("version")) version = ywCore::version(object.at("version").to_string());
    isInfrastructure = object.get_value_or_default("isInfrastructure", isInfrastructure);
    processType = object.get_value_or_default("processType", processType);
    if (boost::algorithm::iequals(processType, "exe")) {
        runType = object.get_value_or_default("runType", runType);
    }
    YW_LOG_VERBOSE << "read main package properties for packageitem: " << id;

    bool hasApplicabilityRules = false;
    // The second spelling, one letter short, is read as well.
    for (const char* key : {"applicabilityRules", "applicablityRules"}) {
        if (!object.has(key)) continue;
        hasApplicabilityRules = true;
        const rjson rules = PackageArray(object, key);
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const rjson element = PackageArrayObject(rules, i);
            const utf_string groupId = element.get_value_or_default("groupid", "");
            auto& list = applicabilityRules.groups[groupId];
            list.emplace_back();
            list.back().read(element);
        }
        YW_LOG_VERBOSE << "successfully read applicabilityRules";
    }
    if (!hasApplicabilityRules) {
        YW_LOG_VERBOSE << "packageitem: " << id << " has no applicabilityRules";
    }

    if (object.has("dependencies")) {
        const rjson list = PackageArray(object, "dependencies");
        YW_LOG_VERBOSE << "packageitem: " << id << " has " << list.size() << " dependencies";
        for (std::size_t i = 0; i < list.size(); ++i) {
            packagedependency dependency;
            dependency.id = PackageArrayObject(list, i).at("id").to_string();
            dependencies.push_back(dependency);
            YW_LOG_VERBOSE << "successfully read dependency rule: " << dependency.id;
        }
        YW_LOG_VERBOSE << "successfully read dependencies";
    } else {
        YW_LOG_VERBOSE << "packageitem: " << id << " has no dependencies";
    }

    if (object.has("detectionRules")) {
        const rjson rules = PackageArray(object, "detectionRules");
        YW_LOG_VERBOSE << "packageitem: " << id << " has " << rules.size() << " detectionRules";
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const rjson element = PackageArrayObject(rules, i);
            auto& list = element.has("groupid")
                             ? detectionRules.groups[element.at("groupid").to_string()].rules
                             : detectionRules.rules;
            list.emplace_back();
            list.back().read(element);
            YW_LOG_VERBOSE << "successfully read detectionRule index " << i;
        }
        YW_LOG_VERBOSE << "successfully read detectionRules";
    } else {
        YW_LOG_VERBOSE << "packageitem: " << id << " has no detectionRules";
    }

    if (object.has("actionRules")) {
        const rjson rules = PackageArray(object, "actionRules");
        YW_LOG_VERBOSE << "packageitem: " << id << " has " << rules.size() << " actionRules";
        for (std::size_t i = 0; i < rules.size(); ++i) {
            ActionRule rule;
            rule.read(PackageArrayObject(rules, i));
            actionRules.push_back(rule);
            YW_LOG_VERBOSE << "successfully read actionRule index " << i;
        }
        YW_LOG_VERBOSE << "successfully read actionRules";
    } else {
        YW_LOG_VERBOSE << "packageitem: " << id << " has no actionRules";
    }
}

void packageitem::addFailureMessage(const utf_string& message) {
    appendLine(message, failureText);
}

std::vector<ActionRule> packageitem::getApplicableActionRules(
    const evaluationcontext& context) const {
    std::vector<ActionRule> applicable;
    for (const auto& rule : actionRules) {
        if (rule.evaluate(context).code == result_info_t::satisfied) applicable.push_back(rule);
    }
    return applicable;
}

bool packageitem::requiresPrivilegedExecutable() const {
    if (!boost::algorithm::iequals(processType, "exe")) return false;
    if (boost::algorithm::iequals(runType, "privileged")) return true;
    for (const auto& rule : actionRules) {
        if (rule.ruleType == RuleType::fileoperation &&
            boost::algorithm::iequals(rule.operation, "makeprivileged")) {
            return true;
        }
    }
    return false;
}

utf_string packageitem::getInstallDirectory(const utf_string& root) const {
    const boost::filesystem::path base(root);
    const auto isDirectory = [](const boost::filesystem::path& candidate) {
        boost::system::error_code ec;
        return boost::filesystem::is_directory(candidate, ec);
    };
    if (!path.empty() && isDirectory(base / path)) return (base / path).string();
    if (!id.empty() && id != path && isDirectory(base / id)) return (base / id).string();
    return (base / path).string();
}

void packageitem::linkDependencies(const packages_t& packages, const packageitem_sp& self) {
    for (auto& dependency : dependencies) {
        const auto found = packages.find(dependency.id);
        if (found == packages.end()) {
            dependency.package.reset();
            continue;
        }
        dependency.package = found->second;
        if (found->second) {
            // Linking again replaces an earlier dependent of the same id (a
            // request's package in place of the installed one).
            found->second->dependents[id] = self;
        }
    }
}

void packageitem::unlinkDependencies() {
    for (auto& dependency : dependencies) dependency.package.reset();
    dependents.clear();
}

PackageType packageitem::convertpackagetype(const utf_string& text) {
    const utf_string lower = LowerRuleText(text);
    if (lower == "plugin") return PackageType::plugin;
    if (lower == "prerequisite") return PackageType::prerequisite;
    throw ywException(kMalformedPackage,
                      "packageitem::convertpackagetype is unable to convert " + text);
}

utf_string packageitem::convertpackagetypeToString(PackageType type) {
    return type == PackageType::plugin ? "plugin" : "prerequisite";
}

void insertPackage(packages_t& packages, const packageitem_sp& package) {
    packages.emplace(package->id, package);
}

void linkAllDependencies(const packages_t& packages) {
    for (const auto& entry : packages) {
        if (entry.second) entry.second->linkDependencies(packages, entry.second);
    }
}

void unlinkAllDependencies(const packages_t& packages) {
    for (const auto& entry : packages) {
        if (entry.second) entry.second->unlinkDependencies();
    }
}

void mergePackages(packages_t& target, const packages_t& source, bool replace) {
    for (const auto& entry : source) {
        const auto inserted = target.insert(entry);
        if (!inserted.second && replace) inserted.first->second = entry.second;
    }
}

void appendLine(const utf_string& source, utf_string& target) {
    if (source.empty()) return;
    if (!target.empty()) target += '\n';
    target += source;
}

DWORD modifyRegistry(const packageitem& /*package*/, const ActionRule& /*rule*/) {
    return 0;
}

utf_string expandPathVariables(const evaluationcontext& context, const utf_string& text) {
    return ywCore::ResolvePath(text, BuildWellknownPaths(context), true);
}

}  // namespace ywPluginManager
