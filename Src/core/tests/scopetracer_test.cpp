#include "core/logging/ScopeTracer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "log_capture.h"

namespace {

using ywCore::ScopeTracer;

const char* const kFunction = "void Sample::Traced(int)";

TEST(ScopeTracer, WritesEnteringAndExitingOnEveryPathOut) {
    zvtest::StartLogCapture(ywCore::logger::verbose);
    { ScopeTracer trace(kFunction); }
    try {
        ScopeTracer trace(kFunction, ywCore::logger::info);
        throw std::runtime_error("leaving early");
    } catch (const std::runtime_error&) {
    }
    const auto lines = zvtest::CapturedLog();
    ASSERT_EQ(lines.size(), 4u);
    const std::string expected[] = {"entering", "exiting", "entering", "exiting"};
    const std::uint64_t levels[] = {ywCore::logger::verbose, ywCore::logger::verbose,
                                    ywCore::logger::info, ywCore::logger::info};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].full, std::string(kFunction) + " - " + expected[i]);
        EXPECT_EQ(lines[i].level, levels[i]);
    }
}

TEST(ScopeTracer, ContextWriterAppendsAfterAComma) {
    zvtest::StartLogCapture(ywCore::logger::verbose);
    {
        ScopeTracer trace(kFunction, [](std::ostream& os) { os << "device [" << 42 << "]"; });
    }
    const auto lines = zvtest::CapturedLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "entering, device [42]");
    EXPECT_EQ(lines[1].text, "exiting, device [42]");
}

TEST(ScopeTracer, DisabledLevelWritesNothingAndSkipsTheContextWriter) {
    zvtest::StartLogCapture(ywCore::logger::info);
    int calls = 0;
    {
        ScopeTracer trace(kFunction, [&](std::ostream&) { ++calls; });
        trace.Enter("middle");
    }
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(zvtest::CapturedLog().empty());
}

TEST(ScopeTracer, ThrowingContextWriterIsLoggedAndDoesNotStopTheFunction) {
    zvtest::StartLogCapture(ywCore::logger::verbose);
    bool finished = false;
    {
        ScopeTracer trace(kFunction, [](std::ostream&) { throw std::runtime_error("no context"); });
        finished = true;
    }
    EXPECT_TRUE(finished);
    const auto reports = zvtest::LinesContaining("no context");
    ASSERT_EQ(reports.size(), 2u);  // one for each of the two lines
    EXPECT_EQ(reports[0].level, ywCore::logger::warning);
    EXPECT_NE(reports[0].text.find("std::exception caught"), std::string::npos);
}

TEST(ScopeTracer, MacroTracesTheEnclosingFunction) {
    zvtest::StartLogCapture(ywCore::logger::verbose);
    { YW_SCOPE_TRACE(ywCore::logger::verbose); }
    const auto lines = zvtest::CapturedLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].full.find("TestBody"), std::string::npos);
    EXPECT_EQ(lines[0].text, "entering");
    EXPECT_EQ(lines[1].text, "exiting");
}

}  // namespace
