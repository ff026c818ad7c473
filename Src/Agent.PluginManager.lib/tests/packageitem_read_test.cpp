#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/packages/packageitem.h"
#include "Agent.PluginManager.lib/tests/error_outcome.h"
#include "core/errors/BasicException.h"
#include "core/errors/exceptions.h"
#include "log_capture.h"

namespace {

using namespace ywPluginManager;

// The traces of the package reader itself, without those of the rule readers
// it calls.
std::vector<std::string> PackageReaderTraces() {
    std::vector<std::string> texts;
    for (const auto& line : zvtest::CapturedLog()) {
        if (line.site.find("packageitem::readImpl") != std::string::npos) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

// What was read, or the class of the error and its text.
std::string ReadPackageSummary(const std::string& json) {
    return ywPluginManagerTest::OutcomeOf([&] {
        const packageitem item(rjson::parse(json));
        ywCore::version version = item.getVersion();
        std::string dependencies;
        for (const auto& d : item.dependencies) dependencies += "<" + d.id + ">";
        return "id=" + item.id + " unique=" + item.uniqueId + " name=" + item.name +
               " display=" + item.displayName + " path=" + item.path + " file=" + item.fileName +
               " hash=" + item.packageHash + " packageFile=" + item.packageFileName +
               " version=" + version.ToString() +
               " type=" + std::to_string(static_cast<int>(item.type)) +
               " hashType=" + std::to_string(static_cast<int>(item.packageHashType)) +
               " infra=" + (item.isInfrastructure ? "yes" : "no") + " process=" + item.processType +
               " run=" + item.runType +
               " privileged=" + (item.requiresPrivilegedExecutable() ? "yes" : "no") +
               " deps=" + dependencies;
    });
}

class PackageItemRead : public zvtest::FreshLogCaptureTest {};

TEST_F(PackageItemRead, OnlyIdReadsWithEveryDefaultAndTracesEachMissingPart) {
    const packageitem item(rjson::parse(R"({"id":"p1"})"));
    EXPECT_EQ(ReadPackageSummary(R"({"id":"p1"})"),
              "id=p1 unique= name= display= path= file= hash= packageFile= version=0.0.0.0 "
              "type=0 hashType=1 infra=no process= run= privileged=no deps=");
    EXPECT_TRUE(item.applicabilityRules.rules.empty());
    EXPECT_TRUE(item.applicabilityRules.groups.empty());
    EXPECT_TRUE(item.detectionRules.rules.empty());
    EXPECT_TRUE(item.detectionRules.groups.empty());
    EXPECT_TRUE(item.actionRules.empty());
    EXPECT_EQ(item.installState, InstallState::unknown);
    EXPECT_EQ(item.processingMark, packageitem::kMarkNone);
    EXPECT_EQ(item.failedDetectionCount, 0u);
    const std::vector<std::string> traces = PackageReaderTraces();
    const std::vector<std::string> once = {
        "called",
        "read main package properties for packageitem: p1",
        "packageitem: p1 has no applicabilityRules",
        "packageitem: p1 has no dependencies",
        "packageitem: p1 has no detectionRules",
        "packageitem: p1 has no actionRules",
    };
    // Two reads: the item above and the one of the summary.
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(traces, twice);
}

TEST_F(PackageItemRead, FieldsAndTheirConversions) {
    const std::string fileOperation =
        R"({"$type":"fileoperation","cpu":"any","osType":"linux","files":["bin/p"],"operation":)";
    const struct {
        std::string json;
        const char* expected;
    } cases[] = {
        {R"({"id":"p","uniqueId":"u","name":"n","displayName":"d","path":"dir","fileName":"f",)"
         R"("packageHash":"h","packageFileName":"pf","version":"1.2.3.4","isInfrastructure":true,)"
         R"("type":"PLUGIN","dependencies":[{"id":"a"},{"id":"b"}]})",
         "id=p unique=u name=n display=d path=dir file=f hash=h packageFile=pf version=1.2.3.4 "
         "type=0 hashType=1 infra=yes process= run= privileged=no deps=<a><b>"},
        {R"({"id":"p","type":"Prerequisite","version":null,"dependencies":null})",
         "id=p unique= name= display= path= file= hash= packageFile= version=0.0.0.0 "
         "type=1 hashType=1 infra=no process= run= privileged=no deps="},
        {R"({"id":"p","processType":"EXE","runType":"Privileged"})",
         "id=p unique= name= display= path= file= hash= packageFile= version=0.0.0.0 "
         "type=0 hashType=1 infra=no process=EXE run=Privileged privileged=yes deps="},
        {R"({"id":"p","processType":"exe2","runType":"Privileged"})",
         "id=p unique= name= display= path= file= hash= packageFile= version=0.0.0.0 "
         "type=0 hashType=1 infra=no process=exe2 run= privileged=no deps="},
        {R"({"id":"p","processType":"exe","runType":"user","actionRules":[)" + fileOperation +
             R"("MakePrivileged"}]})",
         "id=p unique= name= display= path= file= hash= packageFile= version=0.0.0.0 "
         "type=0 hashType=1 infra=no process=exe run=user privileged=yes deps="},
        {R"({"id":"p","processType":"exe","actionRules":[)" + fileOperation +
             R"("makeprivilegedx"}]})",
         "id=p unique= name= display= path= file= hash= packageFile= version=0.0.0.0 "
         "type=0 hashType=1 infra=no process=exe run= privileged=no deps="},
        {R"({"id":"p","processType":"service","runType":"privileged","actionRules":[)" +
             fileOperation + R"("makeprivileged"}]})",
         "id=p unique= name= display= path= file= hash= packageFile= version=0.0.0.0 "
         "type=0 hashType=1 infra=no process=service run= privileged=no deps="},
        {R"({"id":"p","name":null,"isInfrastructure":null})",
         "id=p unique= name= display= path= file= hash= packageFile= version=0.0.0.0 "
         "type=0 hashType=1 infra=no process= run= privileged=no deps="},
        {R"({"name":"n"})", "basic_exception: Key not found"},
        {R"(["id"])", "basic_exception: Not an object"},
        {R"({"id":"p","type":"prerequisites"})",
         "ywException 22: packageitem::convertpackagetype is unable to convert prerequisites"},
        {R"({"id":"p","type":" Plugin"})",
         "ywException 22: packageitem::convertpackagetype is unable to convert  Plugin"},
        {R"({"id":"p","type":null})",
         "ywException 22: packageitem::convertpackagetype is unable to convert "},
        {R"({"id":"p","uniqueId":7})",
         "invalid_argument: JSON value is not a string.  Cannot convert it to a string."},
        {R"({"id":"p","isInfrastructure":"true"})",
         "invalid_argument: JSON value is not a boolean.  Cannot convert it to a bool."},
        {R"({"id":"p","dependencies":{"id":"a"}})", "basic_exception: Not an array"},
        {R"({"id":"p","dependencies":[{"name":"a"}]})", "basic_exception: Key not found"},
        {R"({"id":"p","dependencies":["a"]})", "basic_exception: Not an object"},
        {R"({"id":"p","actionRules":{}})", "basic_exception: Not an array"},
        {R"({"id":"p","detectionRules":[{"$type":"file","osType":"linux"}]})",
         "basic_exception: Missing rule property \"cpu\"."},
        {R"({"id":"p","applicabilityRules":[7]})", "basic_exception: Not an object"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadPackageSummary(c.json), c.expected) << c.json;
}

TEST_F(PackageItemRead, HashTypeSizeOrSha256AnythingElseUnchecked) {
    const struct {
        const char* json;
        PackageHashType expected;
    } cases[] = {
        {R"({"id":"p","packageHashType":"SIZE"})", PackageHashType::size},
        {R"({"id":"p","packageHashType":"size"})", PackageHashType::size},
        {R"({"id":"p","packageHashType":"sha256"})", PackageHashType::sha256},
        {R"({"id":"p","packageHashType":"ShA256"})", PackageHashType::sha256},
        {R"({"id":"p","packageHashType":"sha-256"})", PackageHashType::other},
        {R"({"id":"p","packageHashType":" size"})", PackageHashType::other},
        {R"({"id":"p","packageHashType":"md5"})", PackageHashType::other},
        {R"({"id":"p","packageHashType":""})", PackageHashType::other},
        {R"({"id":"p","packageHashType":null})", PackageHashType::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(packageitem(rjson::parse(c.json)).packageHashType, c.expected) << c.json;
    }
    // The signature that may verify the staged file instead of the digest.
    const packageitem signedItem(
        rjson::parse(R"({"id":"p","packageHashType":"sha256","packageSignature":"c2ln"})"));
    EXPECT_EQ(signedItem.packageSignature, "c2ln");
    EXPECT_EQ(packageitem(rjson::parse(R"({"id":"p"})")).packageSignature, "");
}

// The agent version minimum marks each applicability rule.
std::string PackageApplicabilityGroups(const packageitem& item) {
    std::string text;
    for (const auto& group : item.applicabilityRules.groups) {
        text += "[" + group.first + "]";
        for (const auto& rule : group.second) {
            text += " " + std::to_string(rule.agentVersion.minimumMajor);
        }
        text += ";";
    }
    return text;
}

// The failure message marks each detection rule.
std::string PackageDetectionGroups(const packageitem& item) {
    std::string text = "ungrouped";
    for (const auto& rule : item.detectionRules.rules) text += " " + rule.failureMessage;
    text += ";";
    for (const auto& group : item.detectionRules.groups) {
        text += "[" + group.first + "]";
        for (const auto& rule : group.second.rules) text += " " + rule.failureMessage;
        text += ";";
    }
    return text;
}

TEST_F(PackageItemRead, RulesAreGroupedInDocumentOrderAndBothApplicabilityKeysAccumulate) {
    const packageitem item(rjson::parse(
        R"({"id":"p","applicabilityRules":[{"$type":"agent","groupid":"g","minimumVersionMajor":1},)"
        R"({"$type":"agent","minimumVersionMajor":2},)"
        R"({"$type":"agent","groupid":"g","minimumVersionMajor":3}],)"
        R"("applicablityRules":[{"$type":"agent","groupid":"g","minimumVersionMajor":4},)"
        R"({"$type":"agent","groupid":null,"minimumVersionMajor":5}],)"
        R"("detectionRules":[{"$type":"agent","failureMessage":"d1"},)"
        R"({"$type":"agent","groupid":"g","failureMessage":"d2"},)"
        R"({"$type":"agent","groupid":null,"failureMessage":"d3"},)"
        R"({"$type":"agent","failureMessage":"d4"},)"
        R"({"$type":"agent","groupid":"g","failureMessage":"d5"}],)"
        R"("actionRules":[{"$type":"plugininstall","binary":"a.zip","action":"install"},)"
        R"({"$type":"plugininstall","binary":"b.zip","action":"uninstall"}]})"));
    EXPECT_TRUE(item.applicabilityRules.rules.empty());
    EXPECT_EQ(PackageApplicabilityGroups(item), "[] 2 5;[g] 1 3 4;");
    EXPECT_EQ(PackageDetectionGroups(item), "ungrouped d1 d4;[] d3;[g] d2 d5;");
    ASSERT_EQ(item.actionRules.size(), 2u);
    EXPECT_EQ(item.actionRules[0].binary, "a.zip");
    EXPECT_EQ(item.actionRules[1].binary, "b.zip");
    EXPECT_EQ(PackageReaderTraces(), (std::vector<std::string>{
                                         "called",
                                         "read main package properties for packageitem: p",
                                         "successfully read applicabilityRules",
                                         "successfully read applicabilityRules",
                                         "packageitem: p has no dependencies",
                                         "packageitem: p has 5 detectionRules",
                                         "successfully read detectionRule index 0",
                                         "successfully read detectionRule index 1",
                                         "successfully read detectionRule index 2",
                                         "successfully read detectionRule index 3",
                                         "successfully read detectionRule index 4",
                                         "successfully read detectionRules",
                                         "packageitem: p has 2 actionRules",
                                         "successfully read actionRule index 0",
                                         "successfully read actionRule index 1",
                                         "successfully read actionRules",
                                     }));
}

TEST_F(PackageItemRead, DependenciesAreReadUnlinkedWithTheirTraces) {
    const packageitem item(rjson::parse(
        R"({"id":"p","applicablityRules":[],"dependencies":[{"id":"a"},{"id":"b"}]})"));
    ASSERT_EQ(item.dependencies.size(), 2u);
    EXPECT_EQ(item.dependencies[0].id, "a");
    EXPECT_EQ(item.dependencies[1].id, "b");
    EXPECT_FALSE(item.dependencies[0].package);
    EXPECT_FALSE(item.dependencies[1].package);
    EXPECT_EQ(PackageReaderTraces(), (std::vector<std::string>{
                                         "called",
                                         "read main package properties for packageitem: p",
                                         "successfully read applicabilityRules",
                                         "packageitem: p has 2 dependencies",
                                         "successfully read dependency rule: a",
                                         "successfully read dependency rule: b",
                                         "successfully read dependencies",
                                         "packageitem: p has no detectionRules",
                                         "packageitem: p has no actionRules",
                                     }));
}

}  // namespace
