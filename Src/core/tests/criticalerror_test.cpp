#include "core/threading/CriticalError.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

using ywCore::CriticalErrorHandlerImpl;
using ywCore::ICriticalErrorHandler;

class CriticalErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ywCore::ResetProcessCriticalErrorHandlerForTests();
        zvtest::StartLogCapture(ywCore::logger::verbose);
    }
    void TearDown() override { ywCore::ResetProcessCriticalErrorHandlerForTests(); }
};

struct Report {
    ICriticalErrorHandler::cr_error_t code;
    std::string context;
};

TEST_F(CriticalErrorTest, InstalledHandlerGetsCodeAndContextAfterOneErrorLine) {
    CriticalErrorHandlerImpl handler;
    std::vector<Report> reports;
    handler.SetCriticalErrorHandler(
        [&](ICriticalErrorHandler::cr_error_t code, const utf_string& context) {
            reports.push_back({code, context});
        });
    zvtest::ClearLog();

    handler.OnCriticalError(5, "x");

    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 5u);
    EXPECT_EQ(reports[0].context, "x");
    const auto lines = zvtest::CapturedLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::error);
    EXPECT_EQ(lines[0].text, "Error [5], context: x");
}

TEST_F(CriticalErrorTest, CodeIsPrintedUnsigned) {
    CriticalErrorHandlerImpl handler;
    handler.SetCriticalErrorHandler([](ICriticalErrorHandler::cr_error_t, const utf_string&) {});
    zvtest::ClearLog();
    handler.OnCriticalError(static_cast<ICriticalErrorHandler::cr_error_t>(-1), "ctx");
    const auto lines = zvtest::LinesContaining("Error [");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Error [18446744073709551615], context: ctx");
}

TEST_F(CriticalErrorTest, EmptyReplacementRestoresTheDefaultHandler) {
    CriticalErrorHandlerImpl handler;
    const auto defaultType = handler.GetDefaultCriticalErrorHandler().target_type().name();
    EXPECT_STREQ(handler.GetCriticalErrorHandler().target_type().name(), defaultType);

    handler.SetCriticalErrorHandler([](ICriticalErrorHandler::cr_error_t, const utf_string&) {});
    EXPECT_STRNE(handler.GetCriticalErrorHandler().target_type().name(), defaultType);

    handler.SetCriticalErrorHandler(nullptr);
    auto restored = handler.GetCriticalErrorHandler();
    ASSERT_TRUE(static_cast<bool>(restored));
    EXPECT_STREQ(restored.target_type().name(), defaultType);
}

TEST_F(CriticalErrorTest, HandlerMayReplaceItselfWhileReporting) {
    CriticalErrorHandlerImpl handler;
    std::vector<std::string> calls;
    handler.SetCriticalErrorHandler([&](ICriticalErrorHandler::cr_error_t, const utf_string& c) {
        // Replacing the handler from inside a report neither deadlocks nor
        // cuts this report short.
        handler.SetCriticalErrorHandler(
            [&](ICriticalErrorHandler::cr_error_t, const utf_string& c2) {
                calls.push_back("second:" + c2);
            });
        calls.push_back("first:" + c);
    });
    handler.OnCriticalError(1, "a");
    handler.OnCriticalError(2, "b");
    EXPECT_EQ(calls, (std::vector<std::string>{"first:a", "second:b"}));
}

// A handler object that answers with another object's handler, as the
// thread pools do with the process-wide one.
class ForwardingHandler : public CriticalErrorHandlerImpl {
public:
    handler_t GetCriticalErrorHandler() override {
        return ywCore::GetProcessCriticalErrorHandler().GetCriticalErrorHandler();
    }
};

TEST_F(CriticalErrorTest, ReportsUseTheHandlerADerivedClassAnswersWith) {
    std::vector<Report> processReports;
    ywCore::GetProcessCriticalErrorHandler().SetCriticalErrorHandler(
        [&](ICriticalErrorHandler::cr_error_t code, const utf_string& context) {
            processReports.push_back({code, context});
        });
    ForwardingHandler pool;
    bool ownCalled = false;
    pool.SetCriticalErrorHandler(
        [&](ICriticalErrorHandler::cr_error_t, const utf_string&) { ownCalled = true; });

    pool.OnCriticalError(11, "thread start failed");

    EXPECT_FALSE(ownCalled);
    ASSERT_EQ(processReports.size(), 1u);
    EXPECT_EQ(processReports[0].code, 11u);
    EXPECT_EQ(processReports[0].context, "thread start failed");
    EXPECT_EQ(&ywCore::GetProcessCriticalErrorHandler(), &ywCore::GetProcessCriticalErrorHandler());
}

TEST_F(CriticalErrorTest, ThrowingHandlerEndsTheProcessWithStatus1) {
    EXPECT_EXIT(
        {
            CriticalErrorHandlerImpl handler;
            handler.SetCriticalErrorHandler(
                [](ICriticalErrorHandler::cr_error_t, const utf_string&) {
                    throw std::runtime_error("handler failed");
                });
            handler.OnCriticalError(3, "ctx");
        },
        ::testing::ExitedWithCode(1), "");
}

// All log files of the folder, concatenated.
std::string ReadLogFolder(const boost::filesystem::path& dir) {
    std::string all;
    for (const auto& entry : boost::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path().string(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

// The log file is written through a buffer and not flushed per line, so the
// error lines reach it only through the flush before the process ends.
TEST_F(CriticalErrorTest, DefaultHandlerFlushesTheLogAndEndsWithStatus1) {
    // The death-test child runs this test body again from the start: it
    // finds the parent's folder through the environment.
    const char* const kDirVariable = "THREADS_TEST_CRITICAL_LOG_DIR";
    const char* inherited = std::getenv(kDirVariable);
    boost::filesystem::path dir;
    if (inherited) {
        dir = inherited;
    } else {
        dir = boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("crit-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(dir);
        ::setenv(kDirVariable, dir.string().c_str(), 1);
    }
    const std::string base = (dir / "criticalerror").string();

    EXPECT_EXIT(
        {
            ywCore::logger::instance()->initialize(ywCore::logger::option_file,
                                                   ywCore::logger::verbose, 0, 0, base.c_str());
            CriticalErrorHandlerImpl handler;
            handler.GetCriticalErrorHandler()(7, "fresh default");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            ywCore::logger::instance()->initialize(ywCore::logger::option_file,
                                                   ywCore::logger::verbose, 0, 0, base.c_str());
            CriticalErrorHandlerImpl handler;
            handler.OnCriticalError(8, "reported");
        },
        ::testing::ExitedWithCode(1), "");

    const std::string logged = ReadLogFolder(dir);
    boost::filesystem::remove_all(dir);
    ::unsetenv(kDirVariable);
    EXPECT_NE(logged.find("Error [7], context: fresh default"), std::string::npos) << logged;
    // A report through the default handler writes two error lines: the
    // report's own and the default handler's.
    std::size_t reported = 0;
    for (auto pos = logged.find("Error [8], context: reported"); pos != std::string::npos;
         pos = logged.find("Error [8], context: reported", pos + 1)) {
        ++reported;
    }
    EXPECT_EQ(reported, 2u) << logged;
}

TEST_F(CriticalErrorTest, ProcessHandlerStartsWithTheDefault) {
    auto& process = ywCore::GetProcessCriticalErrorHandler();
    EXPECT_STREQ(process.GetCriticalErrorHandler().target_type().name(),
                 process.GetDefaultCriticalErrorHandler().target_type().name());
    EXPECT_EXIT(process.OnCriticalError(4, "process wide"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
