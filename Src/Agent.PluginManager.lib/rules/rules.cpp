#include "Agent.PluginManager.lib/rules/rules.h"

#include <cstddef>
#include <locale>
#include <utility>

#include "core/errors/BasicException.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/settings/CommandLineArgs.h"

namespace ywPluginManager {

namespace {

constexpr DWORD kMalformedRule = 22;

// The value of the first form that equals the lower-cased text; an unknown
// text throws ywException 22 with prefix + the lower-cased text + "]".
template <class Enum, std::size_t N>
Enum Convert(const utf_string& text, const std::pair<const char*, Enum> (&forms)[N],
             const char* prefix) {
    const utf_string lower = LowerRuleText(text);
    for (const auto& form : forms) {
        if (lower == form.first) return form.second;
    }
    throw ywException(kMalformedRule, prefix + lower + "]");
}

utf_string RequiredText(const rjson& rule, const utf_string& key) {
    return get_required_rule_property(rule, key).to_string();
}

}  // namespace

utf_string LowerRuleText(utf_string text) {
    ywCore::ToLowerRange(text, std::locale());
    return text;
}

rjson get_required_rule_property(const rjson& rule, const utf_string& key) {
    if (!rule.has(key)) {
        throw zv::basic_exception<std::string>("Missing rule property \"" + key + "\".");
    }
    return rule.at(key);
}

DetectOperator get_operator_from_rule(const rjson& rule, DetectOperator fallback) {
    if (!rule.has("operator")) return fallback;
    return rulebase::convertComparisonOperator(rule.at("operator").to_string());
}

RuleType rulebase::convertruletype(const utf_string& text) {
    static const std::pair<const char*, RuleType> forms[] = {
        {"operatingsystem", RuleType::operatingsystem},
        {"agent", RuleType::agent},
        {"execute", RuleType::execute},
        {"plugininstall", RuleType::plugininstall},
        {"modifyregistry", RuleType::modifyregistry},
        {"fileoperation", RuleType::fileoperation},
        {"registry", RuleType::registry},
        {"file", RuleType::file},
        {"serviceordriver", RuleType::serviceordriver},
    };
    return Convert(text, forms, "rulebase::convertruletype is unable to convert [");
}

CpuArch rulebase::convertcpuarch(const utf_string& text) {
    static const std::pair<const char*, CpuArch> forms[] = {
        {"x86", CpuArch::x86},     {"x64", CpuArch::x64},     {"ppc64", CpuArch::ppc64},
        {"ppc32", CpuArch::ppc32}, {"armv6", CpuArch::armv6}, {"any", CpuArch::any},
    };
    return Convert(text, forms, "rulebase::convertcpuarch is unable to convert [");
}

OSType rulebase::convertostype(const utf_string& text) {
    static const std::pair<const char*, OSType> forms[] = {
        {"windows", OSType::windows},
        {"server", OSType::windows},
        {"workstation", OSType::windows},
        {"domaincontroller", OSType::windows},
        {"linux", OSType::linux_os},
        {"aix", OSType::aix},
        {"any", OSType::any},
    };
    // The message has a closing bracket without an opening one.
    return Convert(text, forms, "rulebase::convertostype is unable to convert ");
}

DetectOperator rulebase::convertComparisonOperator(const utf_string& text) {
    static const std::pair<const char*, DetectOperator> forms[] = {
        {"equal", DetectOperator::equal},
        {"notequal", DetectOperator::notequal},
        {"lessthan", DetectOperator::lessthan},
        {"greaterthan", DetectOperator::greaterthan},
        {"greaterthanorequalto", DetectOperator::greaterthanorequalto},
        {"contains", DetectOperator::contains},
        {"doesnotcontain", DetectOperator::doesnotcontain},
        {"startswith", DetectOperator::startswith},
        {"endswith", DetectOperator::endswith},
    };
    return Convert(text, forms, "rulebase::convertComparisonOperator is unable to convert [");
}

void rulebase::read(const rjson& rule) {
    YW_LOG_VERBOSE << "called";
    const utf_string type = rule.at("$type").to_string();
    ruleType = convertruletype(type);
    YW_LOG_VERBOSE << "ruletype is " << type;
    if (ruleType == RuleType::agent || ruleType == RuleType::plugininstall) return;

    OSVersionConstraints read;
    read.architecture = convertcpuarch(RequiredText(rule, "cpu"));
    read.osType = convertostype(RequiredText(rule, "osType"));
    read.distribution = rule.has("osDistro") ? rule.at("osDistro").to_string() : "windows";
    const std::locale locale;
    for (auto& c : read.distribution) c = std::toupper(c, locale);
    read.minimumMajor = rule.get_value_or_default<std::int32_t>("minimumOSVersionMajor", -1);
    read.minimumMinor = rule.get_value_or_default<std::int32_t>("minimumOSVersionMinor", -1);
    read.minimumServicePack = rule.get_value_or_default<std::int32_t>("minimumOSVersionSP", -1);
    read.maximumMajor = rule.get_value_or_default<std::int32_t>("maximumOSVersionMajor", -1);
    read.maximumMinor = rule.get_value_or_default<std::int32_t>("maximumOSVersionMinor", -1);
    read.maximumServicePack = rule.get_value_or_default<std::int32_t>("maximumOSVersionSP", -1);
    osConstraints = read;
}

void rulewithfailuremessage::read(const rjson& rule) {
    rulebase::read(rule);
    failureMessage = rule.get_value_or_default("failureMessage", failureMessage);
}

void RegistryDetection::read(const rjson& rule) {
    detectType = detectionrule::convertregdetecttype(RequiredText(rule, "regDetectType"));
    readLocation(rule, detectType);
    op = get_operator_from_rule(rule, op);
    if (rule.has("regValueDefault")) {
        hasDefaultValue = true;
        defaultValue = rule.at("regValueDefault").to_string();
    }
}

void RegistryDetection::readLocation(const rjson& rule, RegDetectType type) {
    keyPath = RequiredText(rule, "regPath");
    if (type == RegDetectType::valueexists || type == RegDetectType::valueevaluation) {
        valueName = RequiredText(rule, "regValName");
    }
    if (type == RegDetectType::valueevaluation) {
        valueType = RequiredText(rule, "regValType");
        value = RequiredText(rule, "regValue");
    }
}

void applicabilityrule::read(const rjson& rule) {
    rulebase::read(rule);
    if (ruleType == RuleType::agent) {
        VersionConstraints& v = agentVersion;
        v.minimumMajor = rule.get_value_or_default("minimumVersionMajor", v.minimumMajor);
        v.minimumMinor = rule.get_value_or_default("minimumVersionMinor", v.minimumMinor);
        v.minimumBuild = rule.get_value_or_default("minimumVersionBuild", v.minimumBuild);
        v.maximumMajor = rule.get_value_or_default("maximumVersionMajor", v.maximumMajor);
        v.maximumMinor = rule.get_value_or_default("maximumVersionMinor", v.maximumMinor);
        v.maximumBuild = rule.get_value_or_default("maximumVersionBuild", v.maximumBuild);
    } else if (ruleType == RuleType::registry) {
        registryDetection.read(rule);
    }
}

RegDetectType detectionrule::convertregdetecttype(const utf_string& text) {
    static const std::pair<const char*, RegDetectType> forms[] = {
        {"keyexists", RegDetectType::keyexists},
        {"valueexists", RegDetectType::valueexists},
        {"valueevaluation", RegDetectType::valueevaluation},
    };
    return Convert(text, forms, "detectionrule::convertregdetecttype is unable to convert [");
}

FileDetectType detectionrule::convertFileDetectType(const utf_string& text) {
    static const std::pair<const char*, FileDetectType> forms[] = {
        {"fileexists", FileDetectType::fileexists},
        {"fileversion", FileDetectType::fileversion},
        {"fileexistsfromreg", FileDetectType::fileexistsfromreg},
        {"fileversionfromreg", FileDetectType::fileversionfromreg},
    };
    return Convert(text, forms, "detectionrule::convertFileDetectType is unable to convert [");
}

ServiceOrDriverDetectType detectionrule::convertServiceOrDriverDetectType(const utf_string& text) {
    static const std::pair<const char*, ServiceOrDriverDetectType> forms[] = {
        {"serviceordriverexists", ServiceOrDriverDetectType::serviceordriverexists},
        {"serviceordriverfileversion", ServiceOrDriverDetectType::serviceordriverfileversion},
    };
    return Convert(text, forms,
                   "detectionrule::convertServiceOrDriverDetectType is unable to convert [");
}

utf_string detectionrule::convertFileDetectTypeToString(FileDetectType type) {
    switch (type) {
        case FileDetectType::fileexists:
            return "fileexists";
        case FileDetectType::fileversion:
            return "fileversion";
        case FileDetectType::fileexistsfromreg:
            return "fileexistsfromreg";
        case FileDetectType::fileversionfromreg:
            return "fileversionfromreg";
    }
    throw ywException(kMalformedRule,
                      "detectionrule::convertFileDetectTypeToString() unknown detect type.");
}

utf_string detectionrule::convertServiceOrDriverDetectTypeToString(ServiceOrDriverDetectType type) {
    return type == ServiceOrDriverDetectType::serviceordriverexists ? "serviceordriverexists"
                                                                    : "serviceordriverfileversion";
}

void detectionrule::read(const rjson& rule) {
    YW_LOG_VERBOSE << "called";
    rulewithfailuremessage::read(rule);
    switch (ruleType) {
        case RuleType::registry:
            YW_LOG_VERBOSE << "indicates the ruletype is registry";
            registryDetection.read(rule);
            break;
        case RuleType::file:
            filePath = RequiredText(rule, "filePath");
            fileDetectType = convertFileDetectType(RequiredText(rule, "fileDetectType"));
            if (fileDetectType == FileDetectType::fileversion ||
                fileDetectType == FileDetectType::fileversionfromreg) {
                fileVersion = RequiredText(rule, "fileVersion");
            }
            if (fileDetectType == FileDetectType::fileexistsfromreg ||
                fileDetectType == FileDetectType::fileversionfromreg) {
                registryDetection.keyPath = RequiredText(rule, "regPath");
                registryDetection.valueName = RequiredText(rule, "regValName");
            }
            break;
        case RuleType::serviceordriver:
            serviceOrDriverName = RequiredText(rule, "serviceOrDriverName");
            serviceOrDriverDetectType =
                convertServiceOrDriverDetectType(RequiredText(rule, "serviceOrDriverDetectType"));
            if (serviceOrDriverDetectType ==
                ServiceOrDriverDetectType::serviceordriverfileversion) {
                fileVersion = RequiredText(rule, "fileVersion");
            }
            break;
        case RuleType::execute:
            binary = RequiredText(rule, "binary");
            commandline = RequiredText(rule, "commandline");
            successCodes = rule.get_value_or_default("successCodes", successCodes);
            executeWaitTimeInSeconds =
                rule.get_value_or_default("executeWaitTimeInSeconds", executeWaitTimeInSeconds);
            executeTerminateOnTimeout =
                rule.get_value_or_default("executeTerminateOnTimeout", executeTerminateOnTimeout);
            break;
        default:
            break;
    }
    op = get_operator_from_rule(rule, op);
}

void ActionRule::read(const rjson& rule) {
    rulewithfailuremessage::read(rule);
    switch (ruleType) {
        case RuleType::plugininstall:
            binary = rule.at("binary").to_string();
            uninstall = LowerRuleText(rule.at("action").to_string()) == "uninstall" ? 1 : 0;
            break;
        case RuleType::modifyregistry:
            break;
        case RuleType::fileoperation:
            operation = rule.at("operation").to_string();
            files.clear();
            files = rule.at("files").to_vector();
            break;
        default:
            commandline = rule.at("commandline").to_string();
            successCodes = rule.at("successCodes").to_string();
            rebootCodes = rule.at("rebootCodes").to_string();
            binary = rule.at("binary").to_string();
            binaryRequired = rule.at("binaryRequired").to_bool();
            executeShouldWait = rule.get_value_or_default("executeShouldWait", true);
            executeShouldDetectOnTimeout =
                rule.get_value_or_default("executeShouldDetectOnTimeout", false);
            executeWaitTimeInSeconds =
                rule.get_value_or_default<std::uint64_t>("executeWaitTimeInSeconds", 3600);
            executeTerminateOnTimeout =
                rule.get_value_or_default("executeTerminateOnTimeout", false);
            break;
    }
}

}  // namespace ywPluginManager
