#pragma once
// The rules a package item carries, as read from its JSON objects:
// applicability rules (is the package meant for this host), detection rules
// (is a prerequisite present) and action rules (how the package is installed
// or uninstalled), with the enumerations and constraint records inside them.
// Rules are held by value in lists of their concrete class.
//
// Enumeration texts match without regard to letter case and nothing else; an
// unknown text throws ywException 22 with the converter's message.
#include <cstdint>
#include <vector>

#include "Agent.PluginManager.lib/rules/RuleResult.h"
#include "core/base/types.h"
#include "core/text/rjson.h"

namespace ywPluginManager {

using rjson = zv::rjson;

enum class RuleType : std::int32_t {
    operatingsystem = 0,
    agent = 1,
    execute = 2,
    plugininstall = 3,
    modifyregistry = 4,
    fileoperation = 5,
    registry = 6,
    file = 7,
    serviceordriver = 8,
};

enum class CpuArch : std::int32_t { x86 = 0, x64 = 1, ppc32 = 2, ppc64 = 3, armv6 = 4, any = 5 };

enum class OSType : std::int32_t { windows = 0, linux_os = 1, aix = 2, any = 3 };

enum class DetectOperator : std::int32_t {
    equal = 0,
    notequal = 1,
    lessthan = 2,
    greaterthan = 3,
    greaterthanorequalto = 4,
    contains = 5,
    doesnotcontain = 6,
    startswith = 7,
    endswith = 8,
};

enum class RegDetectType : std::int32_t { keyexists = 0, valueexists = 1, valueevaluation = 2 };

enum class FileDetectType : std::int32_t {
    fileexists = 0,
    fileversion = 1,
    fileexistsfromreg = 2,
    fileversionfromreg = 3,
};

enum class ServiceOrDriverDetectType : std::int32_t {
    serviceordriverexists = 0,
    serviceordriverfileversion = 1,
};

// The host limits of every rule; the distribution is held in upper case.
struct OSVersionConstraints {
    std::int32_t minimumMajor = 0;
    std::int32_t minimumMinor = 0;
    std::int32_t minimumServicePack = 0;
    std::int32_t maximumMajor = 0;
    std::int32_t maximumMinor = 0;
    std::int32_t maximumServicePack = 0;
    CpuArch architecture = CpuArch::x86;
    OSType osType = OSType::windows;
    utf_string distribution;
};

// The agent version limits of an applicability rule.
struct VersionConstraints {
    std::int32_t minimumMajor = 0;
    std::int32_t minimumMinor = 0;
    std::int32_t minimumBuild = 0;
    std::int32_t maximumMajor = 0;
    std::int32_t maximumMinor = 0;
    std::int32_t maximumBuild = 0;
};

struct RegistryDetection {
    utf_string keyPath;
    utf_string valueName;
    utf_string valueType;
    utf_string value;
    RegDetectType detectType = RegDetectType::keyexists;
    DetectOperator op = DetectOperator::equal;
    bool hasDefaultValue = false;
    utf_string defaultValue;

    // "regDetectType", the location keys it needs, "operator" and
    // "regValueDefault".
    void read(const rjson& rule);
    // "regPath"; "regValName" for valueexists and valueevaluation;
    // "regValType" and "regValue" for valueevaluation. Each required.
    void readLocation(const rjson& rule, RegDetectType type);
};

// The member of that name; a missing one throws zv::basic_exception
// "Missing rule property \"<key>\".".
rjson get_required_rule_property(const rjson& rule, const utf_string& key);
// The rule's "operator", or the fallback when there is none.
DetectOperator get_operator_from_rule(const rjson& rule, DetectOperator fallback);

class rulebase {
public:
    // The rule checked on this host. Rule data that cannot be evaluated
    // gives code error, never an exception (action rules excepted).
    virtual result_info_t evaluate(const evaluationcontext& context) const = 0;
    virtual void read(const rjson& rule);

    static RuleType convertruletype(const utf_string& text);
    static CpuArch convertcpuarch(const utf_string& text);
    static OSType convertostype(const utf_string& text);
    static DetectOperator convertComparisonOperator(const utf_string& text);

    RuleType ruleType = RuleType::operatingsystem;
    OSVersionConstraints osConstraints;

protected:
    rulebase() = default;
    ~rulebase() = default;
    rulebase(const rulebase&) = default;
    rulebase& operator=(const rulebase&) = default;
};

class rulewithfailuremessage : public rulebase {
public:
    void read(const rjson& rule) override;

    utf_string failureMessage;

protected:
    rulewithfailuremessage() = default;
    ~rulewithfailuremessage() = default;
    rulewithfailuremessage(const rulewithfailuremessage&) = default;
    rulewithfailuremessage& operator=(const rulewithfailuremessage&) = default;
};

class applicabilityrule final : public rulebase {
public:
    // "operatingsystem": the host limits; "agent": the agent version
    // limits; any other type: error "Unsupported applicability rule.".
    result_info_t evaluate(const evaluationcontext& context) const override;
    void read(const rjson& rule) override;

    VersionConstraints agentVersion;
    RegistryDetection registryDetection;
};

class detectionrule final : public rulewithfailuremessage {
public:
    detectionrule() = default;
    // By type: the host limits (a mismatch is notsatisfied), a file, or a
    // detection program run and judged by its exit code.
    result_info_t evaluate(const evaluationcontext& context) const override;
    void read(const rjson& rule) override;

    static RegDetectType convertregdetecttype(const utf_string& text);
    static FileDetectType convertFileDetectType(const utf_string& text);
    static ServiceOrDriverDetectType convertServiceOrDriverDetectType(const utf_string& text);
    static utf_string convertFileDetectTypeToString(FileDetectType type);
    static utf_string convertServiceOrDriverDetectTypeToString(ServiceOrDriverDetectType type);

    RegistryDetection registryDetection;
    DetectOperator op = DetectOperator::equal;
    utf_string filePath;
    FileDetectType fileDetectType = FileDetectType::fileexists;
    utf_string fileVersion;
    utf_string serviceOrDriverName;
    ServiceOrDriverDetectType serviceOrDriverDetectType =
        ServiceOrDriverDetectType::serviceordriverexists;
    utf_string binary;
    utf_string commandline;
    utf_string successCodes = "0";
    std::uint64_t executeWaitTimeInSeconds = 30;
    bool executeTerminateOnTimeout = true;
};

class ActionRule final : public rulewithfailuremessage {
public:
    ActionRule() = default;
    // Whether the action can be used on this host; throws ywException 22 for
    // a type that is no action.
    result_info_t evaluate(const evaluationcontext& context) const override;
    void read(const rjson& rule) override;

    void setRebootCodes(const utf_string& codes) { rebootCodes = codes; }
    void setSuccessCodes(const utf_string& codes) { successCodes = codes; }

    utf_string commandline;
    utf_string rebootCodes = "3010";
    utf_string successCodes = "0";
    utf_string binary;
    bool binaryRequired = false;
    // 0 install, 1 uninstall.
    std::int32_t uninstall = 0;
    bool executeShouldWait = true;
    bool executeShouldDetectOnTimeout = false;
    std::uint64_t executeWaitTimeInSeconds = 3600;
    bool executeTerminateOnTimeout = false;
    utf_string operation;
    std::vector<utf_string> files;
};

}  // namespace ywPluginManager
