// The process settings object: start-up arguments, the handler table, the
// access mode of named objects and its role as the process-wide
// critical-error handler.
#include "core/threading/ProcessSettings.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "core/threading/CriticalError.h"
#include "log_capture.h"

namespace {

using ywCore::CommandLineArgs;
using ywCore::ICriticalErrorHandler;
using ywCore::ywProcessSettings;

class ProcessSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ywProcessSettings::destroy();
        zvtest::StartLogCapture(ywCore::logger::verbose);
    }
    void TearDown() override { ywProcessSettings::destroy(); }

    static ywProcessSettings& Settings() { return *ywProcessSettings::instance(); }
};

TEST_F(ProcessSettingsTest, StartupInfoIsEmptyUntilSetAndThenAnIndependentCopy) {
    const CommandLineArgs before = Settings().GetStartupInfo();
    EXPECT_TRUE(before.GetArguments().empty());
    EXPECT_TRUE(before.GetUnparsedArguments().empty());
    EXPECT_TRUE(before.GetProgramPath().empty());

    const char* argv[] = {"/opt/prog", "debugbreak=plugin", "stray", "loglevel=7"};
    CommandLineArgs args(4, argv);
    ASSERT_TRUE(args.Has("debugbreak"));  // marks the entry used
    Settings().SetStartupInfo(args);

    // Later changes of the caller's object do not reach the stored copy.
    args.Set("debugbreak", "other");
    args.Set("added", "1");

    CommandLineArgs kept = Settings().GetStartupInfo();
    EXPECT_EQ(kept.GetProgramPath(), "/opt/prog");
    EXPECT_EQ(kept.GetUnparsedArguments(), std::vector<std::string>{"stray"});
    ASSERT_EQ(kept.GetArguments().size(), 2u);
    const auto debugbreak = kept.Find("debugbreak");
    ASSERT_NE(debugbreak, kept.end());
    EXPECT_EQ(debugbreak->second.value, "plugin");
    EXPECT_TRUE(debugbreak->second.used);
    const auto level = kept.Find("loglevel");
    ASSERT_NE(level, kept.end());
    EXPECT_FALSE(level->second.used);

    // Changing the returned copy leaves the stored one alone as well.
    kept.Set("loglevel", "1");
    EXPECT_EQ(Settings().GetStartupInfo().Find("loglevel")->second.value, "7");
}

TEST_F(ProcessSettingsTest, StartupInfoFromArgcArgvReplacesTheStoredArguments) {
    const char* first[] = {"prog", "a=1", "b=2"};
    Settings().SetStartupInfo(3, first);
    const char* second[] = {"prog2", "c=3"};
    Settings().SetStartupInfo(2, second);

    const CommandLineArgs kept = Settings().GetStartupInfo();
    EXPECT_EQ(kept.GetProgramPath(), "prog2");
    ASSERT_EQ(kept.GetArguments().size(), 1u);
    EXPECT_EQ(kept.Find("c")->second.value, "3");
    EXPECT_EQ(kept.Find("a"), kept.end());

    // No arguments at all leave an empty set.
    Settings().SetStartupInfo(0, nullptr);
    EXPECT_TRUE(Settings().GetStartupInfo().GetArguments().empty());
    EXPECT_TRUE(Settings().GetStartupInfo().GetProgramPath().empty());
}

TEST_F(ProcessSettingsTest, DefaultAccessModeIsOwnerReadWriteOnly) {
    EXPECT_EQ(ywCore::GetDefaultAccessMode(), 0600);
    EXPECT_EQ(ywCore::GetDefaultAccessMode(), 384);
}

TEST_F(ProcessSettingsTest, RemoveCtrlHandlerReportsWhatItRemoved) {
    const auto noop = [](int) {};
    // An empty table: nothing to remove, for one signal or all.
    EXPECT_FALSE(Settings().RemoveCtrlHandler(-1));
    EXPECT_FALSE(Settings().RemoveCtrlHandler(SIGTERM));

    Settings().SetCtrlHandler(SIGINT, noop, false);
    Settings().SetCtrlHandler(SIGTERM, noop, false);
    Settings().SetCtrlHandler(SIGPIPE, noop, false);
    EXPECT_TRUE(Settings().RemoveCtrlHandler(SIGTERM));
    EXPECT_FALSE(Settings().RemoveCtrlHandler(SIGTERM));
    EXPECT_FALSE(static_cast<bool>(Settings().GetCtrlHandler(SIGTERM)));
    EXPECT_TRUE(static_cast<bool>(Settings().GetCtrlHandler(SIGINT)));

    EXPECT_TRUE(Settings().RemoveCtrlHandler(-1));
    EXPECT_FALSE(static_cast<bool>(Settings().GetCtrlHandler(SIGINT)));
    EXPECT_FALSE(static_cast<bool>(Settings().GetCtrlHandler(SIGPIPE)));
    EXPECT_FALSE(Settings().RemoveCtrlHandler(-1));
}

TEST_F(ProcessSettingsTest, RegistrationWithoutStartLogsAndStartsNoMonitor) {
    int calledWith = 0;
    Settings().SetCtrlHandler(
        SIGTERM, [&](int s) { calledWith = s; }, false);

    const auto lines = zvtest::CapturedLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::info);
    EXPECT_EQ(lines[0].text, "signal [15], start flag [0]");
    // The stored handler is a copy of the one given.
    auto handler = Settings().GetCtrlHandler(SIGTERM);
    ASSERT_TRUE(static_cast<bool>(handler));
    handler(15);
    EXPECT_EQ(calledWith, 15);
    // Destruction without a monitor logs nothing.
    ywProcessSettings::destroy();
    EXPECT_EQ(zvtest::CapturedLog().size(), 1u);
}

struct Report {
    ICriticalErrorHandler::cr_error_t code;
    std::string context;
};

TEST_F(ProcessSettingsTest, ProcessCriticalErrorHandlerIsTheSettingsObject) {
    ICriticalErrorHandler& process = ywCore::GetProcessCriticalErrorHandler();
    EXPECT_EQ(&process, static_cast<ICriticalErrorHandler*>(&Settings()));
    // It starts with the default handler.
    EXPECT_STREQ(Settings().GetCriticalErrorHandler().target_type().name(),
                 Settings().GetDefaultCriticalErrorHandler().target_type().name());

    std::vector<Report> reports;
    Settings().SetCriticalErrorHandler(
        [&](ICriticalErrorHandler::cr_error_t code, const utf_string& context) {
            reports.push_back({code, context});
        });
    process.OnCriticalError(12, "pool thread failed");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 12u);
    EXPECT_EQ(reports[0].context, "pool thread failed");

    // The test reset replaces the settings object, and with it the handler.
    ywCore::ResetProcessCriticalErrorHandlerForTests();
    ICriticalErrorHandler& fresh = ywCore::GetProcessCriticalErrorHandler();
    EXPECT_EQ(&fresh, static_cast<ICriticalErrorHandler*>(ywProcessSettings::instance()));
    EXPECT_STREQ(fresh.GetCriticalErrorHandler().target_type().name(),
                 fresh.GetDefaultCriticalErrorHandler().target_type().name());
}

}  // namespace
