// Reading plug-in manifests: defaults, the kinds of values each key takes,
// durations and counts, and the errors that make a manifest unreadable.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>
#include <functional>
#include <string>

#include "Agent.Service.Lib/plugins/PluginManifest.h"
#include "case_name.h"
#include "core/text/rjson.h"

namespace {

constexpr double kNever = 9223372036854.775;
constexpr double kTwoWeeks = 1209599.0;

// The text the duration parser itself throws for a text.
std::string DurationError(const std::string& text) {
    try {
        boost::posix_time::duration_from_string(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

struct ManifestCase {
    const char* name;
    std::string json;
    std::string error;  // empty: the read succeeds and `check` runs
    std::function<void(const PluginManifest_t&)> check;
};

void PrintTo(const ManifestCase& c, std::ostream* out) {
    *out << c.name;
}

class ManifestTable : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestTable, ReadsAsDescribed) {
    const ManifestCase& c = GetParam();
    const zv::rjson root = zv::rjson::parse(c.json);
    if (!c.error.empty()) {
        try {
            PluginManifest_t::Read(root);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_EQ(c.error, e.what());
        }
        return;
    }
    c.check(PluginManifest_t::Read(root));
}

void Defaults(const PluginManifest_t& m) {
    EXPECT_EQ("a", m.id);
    EXPECT_EQ("0", m.preload);
    EXPECT_EQ("ipc_mq_v1", m.ipcProtocol);
    EXPECT_DOUBLE_EQ(kTwoWeeks, m.logRetentionPeriod);
    EXPECT_DOUBLE_EQ(30.0, m.idleShutdownTimeout);
    EXPECT_DOUBLE_EQ(120.0, m.watchDogInterval);
    EXPECT_EQ(1u, m.watchDogFailuresBeforeRestart);
    for (const std::string* text :
         {&m.name, &m.version, &m.processType, &m.path, &m.fileName, &m.commandLineArguments,
          &m.logsFolder, &m.diagnosticMessage, &m.fipsPaths}) {
        EXPECT_EQ("", *text);
    }
    EXPECT_FALSE(m.HasWorkerProcess());
    EXPECT_FALSE(m.IsPreload());
}

std::function<void(const PluginManifest_t&)> Idle(double seconds) {
    return
        [seconds](const PluginManifest_t& m) { EXPECT_DOUBLE_EQ(seconds, m.idleShutdownTimeout); };
}
std::function<void(const PluginManifest_t&)> Retention(double seconds) {
    return
        [seconds](const PluginManifest_t& m) { EXPECT_DOUBLE_EQ(seconds, m.logRetentionPeriod); };
}
std::function<void(const PluginManifest_t&)> WatchDog(double seconds) {
    return [seconds](const PluginManifest_t& m) { EXPECT_DOUBLE_EQ(seconds, m.watchDogInterval); };
}
std::function<void(const PluginManifest_t&)> Failures(std::uint64_t count) {
    return
        [count](const PluginManifest_t& m) { EXPECT_EQ(count, m.watchDogFailuresBeforeRestart); };
}

const char kNotString[] = "JSON value is not a string.  Cannot convert it to a string.";

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestTable,
    ::testing::Values(
        ManifestCase{"OnlyAnIdGivesTheDefaults", R"({"id":"a"})", "", Defaults},
        ManifestCase{"EveryKeyFillsItsOwnField",
                     R"({"id":"i","name":"n","version":"v","processType":"EXE","preload":"Yes",
                         "fileName":"f","commandLineArguments":"c","path":"p","logsFolder":"l",
                         "logRetentionPeriod":"1:0:0","diagnosticMessage":"d","fipsPaths":"no",
                         "idleShutdownTimeout":"0:1:0","watchDogInterval":"0:0:7",
                         "watchDogFailuresBeforeRestart":"4","ipcProtocol":"x"})",
                     "",
                     [](const PluginManifest_t& m) {
                         EXPECT_EQ("i", m.id);
                         EXPECT_EQ("n", m.name);
                         EXPECT_EQ("v", m.version);
                         EXPECT_EQ("EXE", m.processType);
                         EXPECT_EQ("Yes", m.preload);
                         EXPECT_EQ("f", m.fileName);
                         EXPECT_EQ("c", m.commandLineArguments);
                         EXPECT_EQ("p", m.path);
                         EXPECT_EQ("l", m.logsFolder);
                         EXPECT_DOUBLE_EQ(3600.0, m.logRetentionPeriod);
                         EXPECT_EQ("d", m.diagnosticMessage);
                         EXPECT_EQ("no", m.fipsPaths);
                         EXPECT_DOUBLE_EQ(60.0, m.idleShutdownTimeout);
                         EXPECT_DOUBLE_EQ(7.0, m.watchDogInterval);
                         EXPECT_EQ(4u, m.watchDogFailuresBeforeRestart);
                         EXPECT_EQ("x", m.ipcProtocol);
                         EXPECT_TRUE(m.HasWorkerProcess());
                         EXPECT_TRUE(m.IsPreload());
                     }},
        ManifestCase{"NullTextsAreEmptyAndNullPreloadIsNoPreload",
                     R"({"id":null,"preload":null,"ipcProtocol":null})", "",
                     [](const PluginManifest_t& m) {
                         EXPECT_EQ("", m.id);
                         EXPECT_EQ("", m.preload);
                         EXPECT_EQ("", m.ipcProtocol);
                     }},
        ManifestCase{"TheFirstOfTwoEqualKeysCounts", R"({"id":"a","name":"one","name":"two"})", "",
                     [](const PluginManifest_t& m) { EXPECT_EQ("one", m.name); }},
        ManifestCase{"UpperCaseIdIsNoId", R"({"ID":"a"})", "Key not found", nullptr},
        ManifestCase{"ARootThatIsNoObject", "[]", "Not an object", nullptr},
        ManifestCase{"ANumberAnywhereMakesItUnreadable",
                     R"({"id":"a","watchDogFailuresBeforeRestart":3})", kNotString, nullptr},
        ManifestCase{"ABooleanDurationMakesItUnreadable",
                     R"({"id":"a","idleShutdownTimeout":true})", kNotString, nullptr},
        ManifestCase{"FailuresAsText", R"({"id":"a","watchDogFailuresBeforeRestart":"3"})", "",
                     Failures(3)},
        ManifestCase{"FailuresWithoutLeadingDigits",
                     R"({"id":"a","watchDogFailuresBeforeRestart":"x3"})", "", Failures(0)},
        ManifestCase{"FailuresNullKeepsOne", R"({"id":"a","watchDogFailuresBeforeRestart":null})",
                     "", Failures(1)},
        ManifestCase{"IdleNoneInCapitals", R"({"id":"a","idleShutdownTimeout":"NONE"})", "",
                     Idle(kNever)},
        ManifestCase{"IdleEmpty", R"({"id":"a","idleShutdownTimeout":""})", "", Idle(kNever)},
        ManifestCase{"IdleNull", R"({"id":"a","idleShutdownTimeout":null})", "", Idle(kNever)},
        ManifestCase{"RetentionNone", R"({"id":"a","logRetentionPeriod":"none"})", "",
                     Retention(0)},
        ManifestCase{"RetentionNull", R"({"id":"a","logRetentionPeriod":null})", "", Retention(0)},
        ManifestCase{"RetentionDefaultWithCapital", R"({"id":"a","logRetentionPeriod":"Default"})",
                     "", Retention(kTwoWeeks)},
        ManifestCase{"WatchDogHalfSecond", R"({"id":"a","watchDogInterval":"0:0:0.5"})", "",
                     WatchDog(0.5)},
        ManifestCase{"WatchDogMinutesPast59", R"({"id":"a","watchDogInterval":"0:90:0"})", "",
                     WatchDog(5400)},
        ManifestCase{"WatchDogFractionCutToMilliseconds",
                     R"({"id":"a","watchDogInterval":"0:0:1.2349"})", "", WatchDog(1.234)},
        ManifestCase{"WatchDogNotADuration", R"({"id":"a","watchDogInterval":"x"})",
                     DurationError("x"), nullptr}),
    [](const ::testing::TestParamInfo<ManifestCase>& info) {
        return zvtest::CaseName(info, info.param.name);
    });

}  // namespace
