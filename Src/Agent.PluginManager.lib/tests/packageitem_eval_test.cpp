#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Agent.PluginManager.lib/packages/packageitem.h"
#include "core/errors/exceptions.h"
#include "evaluation_host_facts.h"
#include "recording_listener.h"

namespace {

using namespace ywPluginManager;

std::string PackageExecuteRule(const std::string& osType, const std::string& binary) {
    return R"({"$type":"execute","cpu":"any","osType":")" + osType +
           R"(","osDistro":"any","commandline":"","successCodes":"0","rebootCodes":"3010",)"
           R"("binaryRequired":false,"binary":")" +
           binary + R"("})";
}

TEST(PackageItemEvaluation, OnlyTheActionRulesForThisHostApply) {
    // A made-up linux host, so that gathering its facts stays on the machine.
    const ywPluginManagerTest::EvaluationHost host;
    const packageitem item(rjson::parse(R"({"id":"p","actionRules":[)" +
                                        PackageExecuteRule("windows", "setup.exe") + "," +
                                        PackageExecuteRule("linux", "setup.sh") + "," +
                                        PackageExecuteRule("Any", "any.sh") + "]}"));
    ywPluginManagerTest::RecordingListener listener("/tmp/staging", "/tmp/plugins");
    const evaluationcontext context{listener};
    std::vector<std::string> binaries;
    for (const auto& rule : item.getApplicableActionRules(context)) binaries.push_back(rule.binary);
    EXPECT_EQ(binaries, (std::vector<std::string>{"setup.sh", "any.sh"}));

    // A rule of a type that is no action cannot be judged: the evaluation's
    // error leaves the query.
    const packageitem unsupported(rjson::parse(
        R"({"id":"p","actionRules":[)" + PackageExecuteRule("linux", "setup.sh") +
        R"(,{"$type":"file","cpu":"any","osType":"linux","commandline":"","successCodes":"0",)"
        R"("rebootCodes":"3010","binaryRequired":false,"binary":"x"}]})"));
    EXPECT_THROW(unsupported.getApplicableActionRules(context), ywException);
}

TEST(PackageItemEvaluation, PathVariablesExpandWithQuotesAroundValuesWithASpace) {
    ywPluginManagerTest::RecordingListener listener("/tmp/staging", "/tmp/my plugins");
    const evaluationcontext context{listener};
    EXPECT_EQ(expandPathVariables(context, "%ROOTPLUGINPATH%/p/bin -s %pluginstagingpath%/p.zip"),
              "\"/tmp/my plugins\"/p/bin -s /tmp/staging/p.zip");
}

}  // namespace
