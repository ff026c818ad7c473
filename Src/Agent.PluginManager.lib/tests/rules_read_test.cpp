#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Agent.PluginManager.lib/rules/rules.h"
#include "Agent.PluginManager.lib/tests/error_outcome.h"
#include "core/errors/BasicException.h"
#include "core/errors/exceptions.h"

namespace {

using namespace ywPluginManager;

enum class RuleKind { applicability, detection, action };

template <class Enum>
int N(Enum value) {
    return static_cast<int>(value);
}

std::string OsSummary(const rulebase& rule) {
    const OSVersionConstraints& c = rule.osConstraints;
    std::ostringstream out;
    out << "os=" << N(c.osType) << " distro=" << c.distribution << " arch=" << N(c.architecture)
        << " min=" << c.minimumMajor << "." << c.minimumMinor << "." << c.minimumServicePack
        << " max=" << c.maximumMajor << "." << c.maximumMinor << "." << c.maximumServicePack;
    return out.str();
}

std::string RegistrySummary(const RegistryDetection& r) {
    return "type=" + std::to_string(N(r.detectType)) + " path=" + r.keyPath +
           " name=" + r.valueName + " valtype=" + r.valueType + " value=" + r.value +
           " op=" + std::to_string(N(r.op)) + " default=" + (r.hasDefaultValue ? "yes" : "no") +
           "[" + r.defaultValue + "]";
}

std::string DetectionSummary(const detectionrule& r) {
    return "binary=" + r.binary + " commandline=" + r.commandline + " codes=" + r.successCodes +
           " wait=" + std::to_string(r.executeWaitTimeInSeconds) +
           " terminate=" + (r.executeTerminateOnTimeout ? "yes" : "no");
}

std::string ActionSummary(const ActionRule& r) {
    std::string files;
    for (const auto& f : r.files) files += "<" + f + ">";
    return "uninstall=" + std::to_string(r.uninstall) + " success=" + r.successCodes +
           " reboot=" + r.rebootCodes + " binaryRequired=" + (r.binaryRequired ? "yes" : "no") +
           " wait=" + std::to_string(r.executeWaitTimeInSeconds) + " files=" + files;
}

struct ReadRules {
    applicabilityrule applicability;
    detectionrule detection;
    ActionRule action;
};

// Reads the text as a rule of the kind; gives the summary of what was read,
// or the class of the error and its text.
std::string ReadRule(RuleKind kind, const std::string& json,
                     const std::function<std::string(const ReadRules&)>& summary) {
    return ywPluginManagerTest::OutcomeOf([&] {
        ReadRules rules;
        const rjson rule = rjson::parse(json);
        switch (kind) {
            case RuleKind::applicability:
                rules.applicability.read(rule);
                break;
            case RuleKind::detection:
                rules.detection.read(rule);
                break;
            case RuleKind::action:
                rules.action.read(rule);
                break;
        }
        return summary(rules);
    });
}

TEST(RuleRead, KeysDefaultsAndErrorsOfEachKindOfRule) {
    const auto os = [](const ReadRules& r) { return OsSummary(r.applicability); };
    const auto registry = [](const ReadRules& r) {
        return RegistrySummary(r.detection.registryDetection);
    };
    const auto execute = [](const ReadRules& r) { return DetectionSummary(r.detection); };
    const auto action = [](const ReadRules& r) { return ActionSummary(r.action); };
    const struct {
        RuleKind kind;
        const char* json;
        std::function<std::string(const ReadRules&)> summary;
        const char* expected;
    } cases[] = {
        {RuleKind::applicability, R"({"$type":"operatingsystem","osType":"linux"})", os,
         "basic_exception: Missing rule property \"cpu\"."},
        {RuleKind::applicability, R"({"$type":"Agent","minimumVersionMajor":3})",
         [](const ReadRules& r) {
             return OsSummary(r.applicability) +
                    " agentMin=" + std::to_string(r.applicability.agentVersion.minimumMajor) + "." +
                    std::to_string(r.applicability.agentVersion.minimumMinor);
         },
         "os=0 distro= arch=0 min=0.0.0 max=0.0.0 agentMin=3.0"},
        {RuleKind::applicability,
         R"({"$type":"operatingsystem","cpu":"X64","osType":"Linux","minimumOSVersionMajor":null,)"
         R"("maximumOSVersionSP":7})",
         os, "os=1 distro=WINDOWS arch=1 min=0.-1.-1 max=-1.-1.7"},
        {RuleKind::applicability,
         R"({"$type":"operatingsystem","cpu":"any","osType":"DomainController","osDistro":"Ubuntu"})",
         os, "os=0 distro=UBUNTU arch=5 min=-1.-1.-1 max=-1.-1.-1"},
        {RuleKind::applicability, R"({"$type":"operatingsystem","cpu":"x86","osType":" linux"})",
         os, "ywException 22: rulebase::convertostype is unable to convert  linux]"},
        {RuleKind::applicability, R"({"$type":"Disk","cpu":"x86","osType":"linux"})", os,
         "ywException 22: rulebase::convertruletype is unable to convert [disk]"},
        {RuleKind::detection,
         R"({"$type":"Registry","cpu":"x86","osType":"any","regDetectType":"KeyExists",)"
         R"("regPath":"HKLM\\k"})",
         registry, "type=0 path=HKLM\\k name= valtype= value= op=0 default=no[]"},
        {RuleKind::detection,
         R"({"$type":"registry","cpu":"x86","osType":"any","regDetectType":"valueevaluation",)"
         R"("regPath":"k","regValName":"n","regValType":"REG_SZ"})",
         registry, "basic_exception: Missing rule property \"regValue\"."},
        {RuleKind::detection,
         R"({"$type":"registry","cpu":"x86","osType":"any","regDetectType":"valueevaluation",)"
         R"("regPath":"k","regValName":"n","regValType":"REG_SZ","regValue":"v",)"
         R"("operator":"StartsWith","regValueDefault":null})",
         registry, "type=2 path=k name=n valtype=REG_SZ value=v op=7 default=yes[]"},
        {RuleKind::detection,
         R"({"$type":"execute","cpu":"x86","osType":"linux","binary":"/bin/sh","commandline":"-c"})",
         execute, "binary=/bin/sh commandline=-c codes=0 wait=30 terminate=yes"},
        {RuleKind::detection,
         R"({"$type":"execute","cpu":"x86","osType":"linux","binary":"b","commandline":"c",)"
         R"("successCodes":"0,3","executeWaitTimeInSeconds":0,"executeTerminateOnTimeout":false})",
         execute, "binary=b commandline=c codes=0,3 wait=0 terminate=no"},
        {RuleKind::detection, R"({"$type":"execute","cpu":"x86","osType":"linux","binary":"b"})",
         execute, "basic_exception: Missing rule property \"commandline\"."},
        {RuleKind::action,
         R"({"$type":"execute","cpu":"x86","osType":"linux","commandline":"c","rebootCodes":"1",)"
         R"("binary":"b","binaryRequired":false})",
         action, "basic_exception: Key not found"},
        {RuleKind::action,
         R"({"$type":"execute","cpu":"x86","osType":"linux","commandline":"c","successCodes":"1",)"
         R"("rebootCodes":"2","binary":"b","binaryRequired":null,"executeWaitTimeInSeconds":0})",
         action, "uninstall=0 success=1 reboot=2 binaryRequired=no wait=0 files="},
        {RuleKind::action,
         R"({"$type":"execute","cpu":"x86","osType":"linux","commandline":"c","successCodes":"1",)"
         R"("rebootCodes":"2","binary":"b","binaryRequired":"true"})",
         action, "invalid_argument: JSON value is not a boolean.  Cannot convert it to a bool."},
        {RuleKind::action, R"({"$type":"PluginInstall","binary":"p.zip","action":"UnInstall"})",
         action, "uninstall=1 success=0 reboot=3010 binaryRequired=no wait=3600 files="},
        {RuleKind::action, R"({"$type":"plugininstall","binary":"p.zip","action":"install"})",
         action, "uninstall=0 success=0 reboot=3010 binaryRequired=no wait=3600 files="},
        {RuleKind::action,
         R"({"$type":"fileoperation","cpu":"x86","osType":"linux","operation":"copy",)"
         R"("files":["a","b"]})",
         action, "uninstall=0 success=0 reboot=3010 binaryRequired=no wait=3600 files=<a><b>"},
        {RuleKind::action,
         R"({"$type":"fileoperation","cpu":"x86","osType":"linux","operation":"copy","files":null})",
         action, "uninstall=0 success=0 reboot=3010 binaryRequired=no wait=3600 files="},
        {RuleKind::action,
         R"({"$type":"fileoperation","cpu":"x86","osType":"linux","operation":"copy","files":"a"})",
         action, "invalid_argument: JSON value is not an array."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadRule(c.kind, c.json, c.summary), c.expected) << c.json;
    }
}

TEST(RuleRead, FailureMessageAndFileAndServiceKeysOfDetectionRules) {
    const rjson fileRule = rjson::parse(
        R"({"$type":"file","cpu":"x86","osType":"linux","failureMessage":"missing",)"
        R"("filePath":"%ROOTPLUGINPATH%/x","fileDetectType":"FileVersionFromReg","fileVersion":"1.2",)"
        R"("regPath":"k","regValName":"n","operator":"greaterthanorequalto"})");
    detectionrule file;
    file.read(fileRule);
    EXPECT_EQ(file.failureMessage, "missing");
    EXPECT_EQ(file.filePath, "%ROOTPLUGINPATH%/x");
    EXPECT_EQ(file.fileDetectType, FileDetectType::fileversionfromreg);
    EXPECT_EQ(file.fileVersion, "1.2");
    EXPECT_EQ(file.registryDetection.keyPath, "k");
    EXPECT_EQ(file.registryDetection.valueName, "n");
    EXPECT_EQ(file.op, DetectOperator::greaterthanorequalto);

    const std::string serviceRule =
        R"({"$type":"serviceordriver","cpu":"x86","osType":"linux","serviceOrDriverName":"sshd",)"
        R"("serviceOrDriverDetectType":"ServiceOrDriverFileVersion")";
    detectionrule service;
    service.read(rjson::parse(serviceRule + R"(,"fileVersion":"2"})"));
    EXPECT_EQ(service.serviceOrDriverName, "sshd");
    EXPECT_EQ(service.serviceOrDriverDetectType,
              ServiceOrDriverDetectType::serviceordriverfileversion);
    EXPECT_EQ(service.fileVersion, "2");
    EXPECT_EQ(service.op, DetectOperator::equal);
    EXPECT_EQ(ReadRule(RuleKind::detection, serviceRule + "}", {}),
              "basic_exception: Missing rule property \"fileVersion\".");
}

TEST(RuleConverters, MatchTheFormsWithoutRegardToCaseAndNameTheUnknownText) {
    EXPECT_EQ(rulebase::convertcpuarch("PPC32"), CpuArch::ppc32);
    EXPECT_EQ(N(rulebase::convertcpuarch("ppc64")), 3);
    EXPECT_EQ(N(rulebase::convertcpuarch("armv6")), 4);
    EXPECT_EQ(rulebase::convertostype("Workstation"), OSType::windows);
    EXPECT_EQ(N(rulebase::convertostype("AIX")), 2);
    EXPECT_EQ(N(rulebase::convertComparisonOperator("EndsWith")), 8);
    EXPECT_EQ(N(detectionrule::convertregdetecttype("ValueExists")), 1);

    const struct {
        std::function<void()> convert;
        const char* text;
    } unknown[] = {
        {[] { rulebase::convertcpuarch("X86 "); },
         "rulebase::convertcpuarch is unable to convert [x86 ]"},
        {[] { rulebase::convertComparisonOperator("LessThanOrEqualTo"); },
         "rulebase::convertComparisonOperator is unable to convert [lessthanorequalto]"},
        {[] { detectionrule::convertregdetecttype("Key"); },
         "detectionrule::convertregdetecttype is unable to convert [key]"},
        {[] { detectionrule::convertFileDetectType("Exists"); },
         "detectionrule::convertFileDetectType is unable to convert [exists]"},
        {[] { detectionrule::convertServiceOrDriverDetectType("Service"); },
         "detectionrule::convertServiceOrDriverDetectType is unable to convert [service]"},
        {[] { detectionrule::convertFileDetectTypeToString(static_cast<FileDetectType>(4)); },
         "detectionrule::convertFileDetectTypeToString() unknown detect type."},
    };
    for (const auto& c : unknown) {
        try {
            c.convert();
            ADD_FAILURE() << "converted: " << c.text;
        } catch (const ywException& e) {
            EXPECT_EQ(e.GetErrorCode(), 22u);
            EXPECT_STREQ(e.what(), c.text);
        }
    }

    for (int type = 0; type < 4; ++type) {
        const auto value = static_cast<FileDetectType>(type);
        EXPECT_EQ(detectionrule::convertFileDetectType(
                      detectionrule::convertFileDetectTypeToString(value)),
                  value);
    }
    EXPECT_EQ(detectionrule::convertServiceOrDriverDetectTypeToString(
                  ServiceOrDriverDetectType::serviceordriverexists),
              "serviceordriverexists");
    EXPECT_EQ(detectionrule::convertServiceOrDriverDetectTypeToString(
                  static_cast<ServiceOrDriverDetectType>(7)),
              "serviceordriverfileversion");
}

}  // namespace
