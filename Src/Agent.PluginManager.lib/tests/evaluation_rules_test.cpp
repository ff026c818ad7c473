// Rules checked against the host facts (operating system, agent version),
// the rule types this host cannot check, file existence with the path
// variables, and version comparison.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <string>

#include "Agent.PluginManager.lib/evaluation/DependencyDetection.h"
#include "Agent.PluginManager.lib/rules/rules.h"
#include "core/errors/exceptions.h"
#include "evaluation_host_facts.h"
#include "log_capture.h"
#include "os_release.h"
#include "recording_listener.h"
#include "temp_folder.h"

namespace evaluation_rules_test {

using ywPluginManager::ActionRule;
using ywPluginManager::applicabilityrule;
using ywPluginManager::DependencyDetection;
using ywPluginManager::detectionrule;
using ywPluginManager::DetectOperator;
using ywPluginManager::evaluationcontext;
using ywPluginManager::result_info_t;
using ywPluginManagerTest::RecordingListener;

constexpr std::int32_t NA = result_info_t::notapplicable;
constexpr std::int32_t OK = result_info_t::satisfied;
constexpr std::int32_t NO = result_info_t::notsatisfied;
constexpr std::int32_t ERR = result_info_t::error;

template <class Rule>
Rule ReadRule(const std::string& json) {
    Rule rule;
    rule.read(zv::rjson::parse(json));
    return rule;
}

std::string Shown(const result_info_t& result) {
    return std::to_string(result.code) + " " + result.message;
}

std::string Shown(std::int32_t code, const std::string& message) {
    return std::to_string(code) + " " + message;
}

// Every test case runs in its own process; "zviagent_path" starts unset.
class RuleEvaluation : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("zviagent_path"); }

    ywPluginManagerTest::EvaluationHost host;
};

// One set of OS limits read as an applicability and as a detection rule: a
// host that does not fit is notapplicable in the one and notsatisfied in
// the other, with the same message.
TEST_F(RuleEvaluation, OperatingSystemLimitsAgainstTheHost) {
    const std::string minimum5_15 =
        R"(,"minimumOSVersionMajor":5,"minimumOSVersionMinor":15,"minimumOSVersionSP":0)";
    const std::string belowMinimum =
        "The current operating system does not meet the version minimum requirements. The "
        "minimum version requirement is: 5.15.0.0 and the current version is: 5.14.0.3";
    const std::string oldWindows =
        "The current operating system is not Windows and plugin does not contain OsDistro "
        "definition which means that it's old Windows plugin, or it's set to [Windows].";
    const std::string meets = "The current operating system meets the requirements.";
    // The host's distribution is the one the agent is built for: the build
    // machine's os-release names it. The rule names it in any case.
    const std::string distro = zvtest::BuildMachineDistro();
    const std::string Distro = boost::algorithm::to_upper_copy(distro);
    const std::string otherDistro =
        "The current operating system distro is [" + distro + "] but required distro is [NOSUCH].";
    const struct {
        std::string limits;  // the members after "$type"
        const char* release;
        std::int32_t code;
        std::string message;
    } cases[] = {
        {R"("osType":"linux","osDistro":"any","cpu":"any")", "6.1.55-1-lts", OK, meets},
        {R"("osType":"Linux","osDistro":")" + Distro + R"(","cpu":"x64")", "6.1.55-1-lts", OK,
         meets},
        {R"("osType":"linux","osDistro":"NoSuch","cpu":"any")", "6.1.55-1-lts", NA, otherDistro},
        {R"("osType":"linux","osDistro":"","cpu":"any")", "6.1.55-1-lts", NA,
         "The current operating system distro is [" + distro + "] but required distro is []."},
        {R"("osType":"any","cpu":"any")", "6.1.55-1-lts", NA, oldWindows},
        {R"("osType":"any","osDistro":"windows","cpu":"any")", "6.1.55-1-lts", NA, oldWindows},
        {R"("osType":"any","osDistro":"","cpu":"any")", "6.1.55-1-lts", NA, oldWindows},
        {R"("osType":"any","osDistro":")" + distro + R"(","cpu":"any")", "6.1.55-1-lts", OK, meets},
        // The type is checked first, the architecture after the distribution.
        {R"("osType":"windows","osDistro":"Ubuntu","cpu":"x86")", "6.1.55-1-lts", NA,
         "The current operating system is not [windows]."},
        {R"("osType":"aix","osDistro":"any","cpu":"any")", "6.1.55-1-lts", NA,
         "The current operating system is not [AIX]."},
        {R"("osType":"linux","osDistro":"NoSuch","cpu":"x86")", "6.1.55-1-lts", NA, otherDistro},
        {R"("osType":"linux","osDistro":"any","cpu":"x86")", "6.1.55-1-lts", NA,
         "The current operating system is not x86 bit."},
        {R"("osType":"linux","osDistro":"any","cpu":"armv6")", "6.1.55-1-lts", NA,
         "The current operating system is not armv6."},
        // Both limits are inclusive; the third limit meets the fourth part.
        {R"("osType":"linux","osDistro":"any","cpu":"any")" + minimum5_15, "5.15.0-91-generic", OK,
         meets},
        {R"("osType":"linux","osDistro":"any","cpu":"any")" + minimum5_15, "5.14.3-lts", NA,
         belowMinimum},
        {R"("osType":"linux","osDistro":"any","cpu":"any","maximumOSVersionMajor":5,)"
         R"("maximumOSVersionMinor":14,"maximumOSVersionSP":3)",
         "5.14.3-lts", OK, meets},
        {R"("osType":"linux","osDistro":"any","cpu":"any","maximumOSVersionMajor":5,)"
         R"("maximumOSVersionMinor":14,"maximumOSVersionSP":2)",
         "5.14.3-lts", NA,
         "The current operating system does not meet the version maximum requirements. The "
         "maximum version requirement is: 5.14.0.2 and the current version is: 5.14.0.3"},
        // An unset maximum is 65535 in each part; 65541 counts as 5.
        {R"("osType":"linux","osDistro":"any","cpu":"any","maximumOSVersionMajor":65541)",
         "6.1.55-1-lts", NA,
         "The current operating system does not meet the version maximum requirements. The "
         "maximum version requirement is: 5.65535.0.65535 and the current version is: 6.1.0.55"},
    };
    RecordingListener listener("/staging", "/plugins");
    const evaluationcontext context{listener};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits + " on " + c.release);
        host.UseRelease(c.release);
        const auto applicability =
            ReadRule<applicabilityrule>(R"({"$type":"operatingsystem",)" + c.limits + "}");
        EXPECT_EQ(Shown(applicability.evaluate(context)), Shown(c.code, c.message));
        const auto detection =
            ReadRule<detectionrule>(R"({"$type":"operatingsystem",)" + c.limits + "}");
        EXPECT_EQ(Shown(detection.evaluate(context)), Shown(c.code == NA ? NO : c.code, c.message));
    }
}

TEST_F(RuleEvaluation, AgentLimitsAgainstTheBuiltInVersion) {
    const struct {
        const char* json;
        std::int32_t code;
        const char* message;
    } cases[] = {
        {R"({"$type":"agent","maximumVersionMajor":-1,"maximumVersionMinor":-1,)"
         R"("maximumVersionBuild":-1})",
         OK, "The agent meets the requirements."},
        {R"({"$type":"agent","minimumVersionMajor":2023,"minimumVersionMinor":4,)"
         R"("minimumVersionBuild":1193,"maximumVersionMajor":2023,"maximumVersionMinor":4,)"
         R"("maximumVersionBuild":1193})",
         OK, "The agent meets the requirements."},
        {R"({"$type":"agent","minimumVersionMajor":2023,"minimumVersionMinor":4,)"
         R"("minimumVersionBuild":1194,"maximumVersionMajor":-1})",
         NA,
         "The agent does not meet the version minimum requirements. The minimum version "
         "requirement is: 2023.4.0.1194 and the current version is: 2023.4.0.1193"},
        // Limits left out read as 0: the maximum is 0.0.0.0.
        {R"({"$type":"agent","minimumVersionMajor":3})", NA,
         "The agent does not meet the version maximum requirements. The maximum version "
         "requirement is: 0.0.0.0 and the current version is: 2023.4.0.1193"},
    };
    RecordingListener listener;
    const evaluationcontext context{listener};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(Shown(ReadRule<applicabilityrule>(c.json).evaluate(context)),
                  Shown(c.code, c.message));
    }
}

// Checks of another operating system, rule types that are no check of
// their kind, and the one log line each of them writes.
TEST_F(RuleEvaluation, RuleTypesThisHostDoesNotCheck) {
    const std::string linuxHost = R"("osType":"linux","osDistro":"any","cpu":"any")";
    // Too long a name for any status query: a check that looked would throw.
    const std::string untouchable = "/" + std::string(300, 'u');
    const std::string notHere = "Rule is not applicable to this operating system.";
    enum Kind { applicability, detection, action };
    const struct {
        Kind kind;
        std::string json;
        std::string result;
        std::string logLine;
    } cases[] = {
        {detection, R"({"$type":"agent","cpu":"any","osType":"linux"})",
         Shown(NA, "Agent constraints unsupported as detection rule"),
         "Agent constraints unsupported as detection rule"},
        {detection,
         R"({"$type":"registry","regDetectType":"keyexists","regPath":"HKLM\\k",)" + linuxHost +
             "}",
         Shown(NA, notHere), "unsupported rule '6' encountered!"},
        {detection,
         R"({"$type":"serviceordriver","serviceOrDriverName":"s",)"
         R"("serviceOrDriverDetectType":"serviceordriverexists",)" +
             linuxHost + "}",
         Shown(NA, notHere), "unsupported rule '8' encountered!"},
        {detection,
         R"({"$type":"execute","binary":"/bin/sh","commandline":"-c true",)"
         R"("osType":"windows","cpu":"any"})",
         Shown(NA, notHere), "rule not applicable for this operating system"},
        {detection,
         R"({"$type":"execute","binary":"/bin/sh","commandline":"-c true",)"
         R"("osType":"linux","cpu":"any","osDistro":"any","maximumOSVersionMajor":1})",
         Shown(NA, notHere), "rule not applicable for this operating system"},
        {detection, R"({"$type":"plugininstall",)" + linuxHost + "}",
         Shown(ERR, "Unsupported rule encountered!"), "unsupported rule '3' encountered!"},
        {detection,
         R"({"$type":"file","filePath":")" + untouchable +
             R"(","fileDetectType":"fileversion","fileVersion":"1",)" + linuxHost + "}",
         Shown(NA, notHere), "Detection rule evaluating file versions is not available on linux."},
        {detection,
         R"({"$type":"file","filePath":")" + untouchable +
             R"(","fileDetectType":"fileexistsfromreg","regPath":"k","regValName":"n",)" +
             linuxHost + "}",
         Shown(NA, notHere),
         "Detection rule evaluating windows registry is not available on linux."},
        {applicability, R"({"$type":"execute",)" + linuxHost + "}",
         Shown(ERR, "Unsupported applicability rule."), ""},
        {action,
         R"({"$type":"plugininstall","binary":"b","action":"install","osType":"windows","cpu":"x86"})",
         Shown(OK, ""), ""},
        {action, R"({"$type":"fileoperation","operation":"copy","files":[],)" + linuxHost + "}",
         Shown(OK, "The current operating system meets the requirements."), ""},
        {action, R"({"$type":"modifyregistry","osType":"linux","osDistro":"any","cpu":"ppc64"})",
         Shown(NA, "The current operating system is not ppc64."), ""},
        {action,
         R"({"$type":"file","commandline":"","successCodes":"0","rebootCodes":"3010",)"
         R"("binary":"b","binaryRequired":false,"osType":"linux","cpu":"any"})",
         "ywException 22: ActionRule::evaluate() unsupported action rule type.", ""},
    };
    RecordingListener listener("/staging", "/plugins");
    const evaluationcontext context{listener};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        zvtest::ClearLog();
        std::string result;
        try {
            switch (c.kind) {
                case applicability:
                    result = Shown(ReadRule<applicabilityrule>(c.json).evaluate(context));
                    break;
                case detection:
                    result = Shown(ReadRule<detectionrule>(c.json).evaluate(context));
                    break;
                case action:
                    result = Shown(ReadRule<ActionRule>(c.json).evaluate(context));
                    break;
            }
        } catch (const ywException& e) {
            result = "ywException " + std::to_string(e.GetErrorCode()) + ": " + e.what();
        }
        EXPECT_EQ(result, c.result);
        if (!c.logLine.empty()) {
            EXPECT_TRUE(zvtest::AnyLogContains(c.logLine)) << c.logLine;
        }
    }
}

// Which paths name an existing object, after the path variables of the
// rule text are put in (their names in any case).
TEST_F(RuleEvaluation, FileExistsFollowsLinksAndResolvesPathVariables) {
    zvtest::TempFolder plugins("zv-eval-plugins");
    zvtest::TempFolder staging("zv-eval-staging");
    zvtest::WriteFile(plugins.str("present"), "x");
    boost::filesystem::create_directory(plugins.str("folder"));
    boost::filesystem::create_symlink(plugins.str("gone"), plugins.str("dangling"));
    boost::filesystem::create_symlink(plugins.str("present"), plugins.str("link"));
    zvtest::WriteFile(staging.str("staged"), "y");

    const std::string absent = Shown(NO, "The file does not exist.");
    const struct {
        std::string filePath;
        std::string result;
    } cases[] = {
        {plugins.str("present"), Shown(OK, plugins.str("present"))},
        {plugins.str("folder"), Shown(OK, plugins.str("folder"))},
        {plugins.str("link"), Shown(OK, plugins.str("link"))},
        {plugins.str("dangling"), absent},
        {plugins.str("missing"), absent},
        {plugins.str("present") + "/below", absent},
        {"%ROOTPLUGINPATH%/present", Shown(OK, plugins.str("present"))},
        {"%rootpluginpath%/present", Shown(OK, plugins.str("present"))},
        {"%PluginStagingPath%/staged", Shown(OK, staging.str("staged"))},
        {"%PLUGINSTAGINGPATH%/present", absent},
        // Without "zviagent_path" the variable is empty: a path from the root.
        {"%ZVAGENTBINDIR%" + plugins.str("present"), Shown(OK, plugins.str("present"))},
    };
    RecordingListener listener(staging.str(), plugins.str());
    const evaluationcontext context{listener};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filePath);
        const auto rule = ReadRule<detectionrule>(
            R"({"$type":"file","osType":"linux","osDistro":"any","cpu":"any","filePath":")" +
            c.filePath + R"(","fileDetectType":"FileExists"})");
        EXPECT_EQ(Shown(rule.evaluate(context)), c.result);
    }
    EXPECT_TRUE(
        zvtest::AnyLogContains("adding %ROOTPLUGINPATH% environment variable: " + plugins.str()));

    // The agent's program folder, from the path the agent hands down.
    ASSERT_EQ(::setenv("zviagent_path", plugins.str("zviagent").c_str(), 1), 0);
    const auto rule = ReadRule<detectionrule>(
        R"({"$type":"file","osType":"linux","osDistro":"any","cpu":"any",)"
        R"("filePath":"%ZVAGENTBINDIR%/folder","fileDetectType":"fileexists"})");
    EXPECT_EQ(Shown(rule.evaluate(context)), Shown(OK, plugins.str("folder")));
    ::unsetenv("zviagent_path");

    detectionrule unknownKind = rule;
    unknownKind.fileDetectType = static_cast<ywPluginManager::FileDetectType>(9);
    try {
        DependencyDetection().evaluateFile(context, unknownKind);
        ADD_FAILURE() << "no exception";
    } catch (const ywException& e) {
        EXPECT_EQ(e.GetErrorCode(), 22u);
        EXPECT_STREQ(e.what(), "DependencyDetection::evaluateFile() Unknown detectiontype.");
    }
}

TEST(VersionComparison, EachOperatorWithItsTexts) {
    const ywCore::version low(1, 2, 3, 4);
    const ywCore::version high(1, 2, 4, 0);
    const struct {
        DetectOperator op;
        const ywCore::version& actual;
        const ywCore::version& desired;
        std::int32_t code;
        const char* message;
    } cases[] = {
        {DetectOperator::equal, low, low, OK,
         "The desired version value and actual value are equal."},
        {DetectOperator::equal, low, high, NO,
         "The desired version value: 1.2.4.0 and the actual value are not equal."},
        {DetectOperator::notequal, low, high, OK,
         "The version's actual value is not equal to the desired value."},
        {DetectOperator::notequal, high, high, NO,
         "The version's actual value is equal to the desired value."},
        {DetectOperator::lessthan, low, high, OK,
         "The version's actual value is less than the desired value."},
        {DetectOperator::lessthan, high, low, NO,
         "The version's actual value is not less than the desired value."},
        {DetectOperator::greaterthan, high, low, OK,
         "The version's actual value is greater than the desired value."},
        {DetectOperator::greaterthan, low, low, NO,
         "The version's actual value is not greater than the desired value."},
        {DetectOperator::greaterthanorequalto, low, low, OK,
         "The version's actual value is greater than or equal to the desired value."},
        {DetectOperator::greaterthanorequalto, low, high, NO,
         "The actual value is not greater than or equal to the desired value."},
        {DetectOperator::contains, low, low, ERR, "invalid operator [5]"},
        {DetectOperator::endswith, low, low, ERR, "invalid operator [8]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(Shown(DependencyDetection().compareFileVersions(c.op, c.actual, c.desired)),
                  Shown(c.code, c.message));
    }
}

}  // namespace evaluation_rules_test
