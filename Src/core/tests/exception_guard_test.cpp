#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/errors/BasicException.h"
#include "core/errors/ErrorLog.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logger.h"
#include "log_capture.h"

namespace {

using zvtest::StartLogCapture;
using zvtest::TakeLog;
using info_t = se_exception_initializer::se_exception_info;

constexpr const char* kFile = "Src/feature/work.cpp";
constexpr int kLine = 42;
const std::string kWhere = ", File: Src/feature/work.cpp, Line: 42";

std::string SystemText(int number) {
    return std::system_category().message(number);
}

// Runs the thrower inside a guarded block as every guarded operation does.
void RunGuarded(se_exception_initializer& guard, const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        guard.HandleCurrentException(kFile, kLine);
    }
}

struct derived_event_exception : ywException {
    derived_event_exception() : ywException(9, "autoresetevent::Construct()") {}
};

struct silent_exception : std::exception {
    const char* what() const noexcept override { return ""; }
};

struct plain_record {
    int value;
};

struct HandleCase {
    const char* name;
    std::function<void()> thrower;
    std::string description;  // logged line after the prefix, and the entry's context
    DWORD code;               // recorded code
    std::string message;      // recorded message
};

void PrintTo(const HandleCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<HandleCase> HandleCases() {
    const std::string unknown = "Unknown exception caught! File: Src/feature/work.cpp, Line: 42";
    return {
        {"ywException", [] { throw ywException(0x1234, "bad thing"); },
         "ywException caught: Error [0x1234], [bad thing]" + kWhere, 0x1234, "bad thing"},
        {"ywExceptionSubclass", [] { throw derived_event_exception(); },
         "ywException caught: Error [0x9], [autoresetevent::Construct()]" + kWhere, 9,
         "autoresetevent::Construct()"},
        {"ywExceptionCodeZero", [] { throw ywException(0, "zero"); },
         "ywException caught: Error [0x0], [zero]" + kWhere, DWORD_ALL_BITS, "zero"},
        {"ywExceptionAllBits", [] { throw ywException(DWORD_ALL_BITS, "minus one"); },
         "ywException caught: Error [0xffffffffffffffff], [minus one]" + kWhere, DWORD_ALL_BITS,
         "minus one"},
        {"ywExceptionEmptyText", [] { throw ywException(2, ""); },
         "ywException caught: Error [0x2], []" + kWhere, 2, SystemText(ENOENT)},
        {"w32ExceptionHighBitsDropped", [] { throw w32_exception("w fail", 0x100000005UL); },
         "w32_exception caught: Error [0x5], [w fail]" + kWhere, 5, "w fail"},
        {"w32ExceptionWaitFailed", [] { throw w32_exception("wait", 0xFFFFFFFFUL); },
         "w32_exception caught: Error [0xffffffff], [wait]" + kWhere, DWORD_ALL_BITS, "wait"},
        {"w32ExceptionNegative32", [] { throw w32_exception("neg", 0x80000001UL); },
         "w32_exception caught: Error [0x80000001], [neg]" + kWhere, 0xFFFFFFFF80000001UL, "neg"},
        {"w32ExceptionZero", [] { throw w32_exception("none", 0); },
         "w32_exception caught: Error [0x0], [none]" + kWhere, DWORD_ALL_BITS, "none"},
        {"runtimeError", [] { throw std::runtime_error("rt failed"); },
         "std::exception caught: Description: [rt failed]" + kWhere, 9, "rt failed"},
        {"stdExceptionEmptyWhat", [] { throw silent_exception(); },
         "std::exception caught: Description: []" + kWhere, 9, SystemText(EBADF)},
        {"zvErrorCodeException",
         [] {
             throw zv::error_code_exception("open",
                                            std::error_code(ENOENT, std::system_category()));
         },
         "", 9, ""},
        {"intNegative", [] { throw -5; },
         "HRESULT caught: Error Code: [0xfffffffffffffffb]" + kWhere + ", Message: [" +
             SystemText(-5) + "]",
         static_cast<DWORD>(-5L), SystemText(-5)},
        {"intZero", [] { throw 0; },
         "HRESULT caught: Error Code: [0x0]" + kWhere + ", Message: [" + SystemText(0) + "]",
         DWORD_ALL_BITS, SystemText(-1)},
        {"unsignedWaitFailed", [] { throw 0xFFFFFFFFu; },
         "HRESULT caught: Error Code: [0xffffffff]" + kWhere + ", Message: [" + SystemText(EFAULT) +
             "]",
         0xFFFFFFFFUL, SystemText(EFAULT)},
        {"longWaitTimeout", [] { throw 258L; },
         "HRESULT caught: Error Code: [0x102]" + kWhere + ", Message: [" + SystemText(ETIMEDOUT) +
             "]",
         258, SystemText(ETIMEDOUT)},
        {"unsignedLongAllBits", [] { throw DWORD_ALL_BITS; },
         "HRESULT caught: Error Code: [0xffffffffffffffff]" + kWhere + ", Message: [" +
             SystemText(-1) + "]",
         DWORD_ALL_BITS, SystemText(-1)},
        {"narrowText", [] { throw "disk gone"; },
         "String exception caught! Message [disk gone]" + kWhere, 9,
         "String exception caught! Message [disk gone]" + kWhere},
        {"narrowMutableText",
         [] {
             static char text[] = "mutable";
             throw static_cast<char*>(text);
         },
         "String exception caught! Message [mutable]" + kWhere, 9,
         "String exception caught! Message [mutable]" + kWhere},
        {"wideText", [] { throw L"caf\u00e9 \U0001F600"; },
         "String exception caught! Message [caf\xC3\xA9 \xF0\x9F\x98\x80]" + kWhere, 9,
         "String exception caught! Message [caf\xC3\xA9 \xF0\x9F\x98\x80]" + kWhere},
        {"nullNarrowText", [] { throw static_cast<const char*>(nullptr); },
         "String exception caught! Message []" + kWhere, 9,
         "String exception caught! Message []" + kWhere},
        {"wideLoneSurrogate",
         [] {
             static const wchar_t text[] = {L'a', static_cast<wchar_t>(0xD800), 0};
             throw static_cast<const wchar_t*>(text);
         },
         unknown, 9, unknown},
        {"stringObject", [] { throw std::string("object"); }, unknown, 9, unknown},
        {"short", [] { throw static_cast<short>(3); }, unknown, 9, unknown},
        {"longLong", [] { throw 3LL; }, unknown, 9, unknown},
        {"character", [] { throw 'x'; }, unknown, 9, unknown},
        {"double", [] { throw 1.5; }, unknown, 9, unknown},
        {"record", [] { throw plain_record{1}; }, unknown, 9, unknown},
    };
}

class GuardHandles : public ::testing::TestWithParam<HandleCase> {};

TEST_P(GuardHandles, LogsOneWarningAndRecordsCodeAndTexts) {
    HandleCase c = GetParam();
    if (c.description.empty()) {
        // The message of this type is made by its own library; the guard
        // shows it as it is.
        try {
            c.thrower();
        } catch (const std::exception& e) {
            c.description =
                std::string("std::exception caught: Description: [") + e.what() + "]" + kWhere;
            c.message = e.what();
        }
    }
    StartLogCapture(ywCore::logger::info);
    se_exception_initializer guard;
    RunGuarded(guard, c.thrower);

    const auto lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::warning);
    EXPECT_EQ(lines[0].text, c.description);

    ASSERT_EQ(guard.size(), 1u);
    EXPECT_EQ(guard.GetErrorCode(0), c.code);
    const info_t entry = guard.get_exception_info(0);
    EXPECT_EQ(entry.code, c.code);
    EXPECT_EQ(entry.context, c.description);
    EXPECT_EQ(entry.message, c.message);
    EXPECT_EQ(guard.GetErrorText(), c.description);
}

INSTANTIATE_TEST_SUITE_P(ThrownKinds, GuardHandles, ::testing::ValuesIn(HandleCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExceptionGuard, EmptyGuardReportsNothing) {
    StartLogCapture(ywCore::logger::verbose);
    se_exception_initializer guard(0);
    EXPECT_EQ(guard.size(), 0u);
    EXPECT_EQ(guard.GetErrorCode(0), 0u);
    EXPECT_EQ(guard.GetErrorCode(5), 0u);
    EXPECT_EQ(guard.GetErrorText(), "");
    EXPECT_TRUE(guard.GetExceptions().empty());
    const info_t entry = guard.get_exception_info(0);
    EXPECT_EQ(entry.code, DWORD_ALL_BITS);
    EXPECT_EQ(entry.message, "");
    EXPECT_EQ(entry.context, "");
    EXPECT_TRUE(TakeLog().empty());
}

TEST(ExceptionGuard, IndexesCountFromNewestAndBeyondSizeGive57) {
    StartLogCapture(ywCore::logger::info);
    se_exception_initializer guard;
    RunGuarded(guard, [] { throw ywException(11, "first"); });
    RunGuarded(guard, [] { throw ywException(0, "second"); });
    RunGuarded(guard, [] { throw w32_exception("third", 13); });

    ASSERT_EQ(guard.size(), 3u);
    EXPECT_EQ(guard.GetErrorCode(0), 13u);
    EXPECT_EQ(guard.GetErrorCode(1), DWORD_ALL_BITS);
    EXPECT_EQ(guard.GetErrorCode(2), 11u);
    EXPECT_EQ(guard.GetErrorCode(3), 57u);
    EXPECT_EQ(guard.GetErrorCode(DWORD_ALL_BITS), 57u);

    EXPECT_EQ(guard.get_exception_info(0).message, "third");
    EXPECT_EQ(guard.get_exception_info(2).message, "first");
    const info_t beyond = guard.get_exception_info(3);
    EXPECT_EQ(beyond.code, 57u);
    EXPECT_EQ(beyond.context,
              "se_exception_initializer::se_exception_info "
              "se_exception_initializer::get_exception_info(DWORD) const");
    EXPECT_EQ(beyond.message, SystemText(57));

    const auto list = guard.GetExceptions();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.front().message, "first");
    EXPECT_EQ(list.back().message, "third");
}

TEST(ExceptionGuard, ErrorTextJoinsContextsOldestFirst) {
    StartLogCapture(ywCore::logger::info);
    se_exception_initializer guard;
    RunGuarded(guard, [] { throw std::runtime_error("A"); });
    const std::string a = "std::exception caught: Description: [A]" + kWhere;
    EXPECT_EQ(guard.GetErrorText(), a);

    RunGuarded(guard, [] { throw "B"; });
    const std::string b = "String exception caught! Message [B]" + kWhere;
    EXPECT_EQ(guard.GetErrorText(), "\r\n" + a + "\r\n-->\t" + b);

    RunGuarded(guard, [] { throw 1.0; });
    const std::string c = "Unknown exception caught! File: Src/feature/work.cpp, Line: 42";
    EXPECT_EQ(guard.GetErrorText(), "\r\n" + a + "\r\n-->\t" + b + "\r\n-->\t" + c);
}

// What callers show: nothing, the one exception's own message, or all the
// contexts once there are several.
TEST(ExceptionGuard, MessageTextIsTheOneMessageOrEveryContext) {
    StartLogCapture(ywCore::logger::info);
    se_exception_initializer guard;
    EXPECT_EQ(guard.GetMessageText(), "");
    RunGuarded(guard, [] { throw ywException(11, "first"); });
    EXPECT_EQ(guard.GetMessageText(), "first");
    RunGuarded(guard, [] { throw w32_exception("second", 13); });
    EXPECT_EQ(guard.GetMessageText(), guard.GetErrorText());
    EXPECT_NE(guard.GetMessageText().find("second"), std::string::npos);
}

TEST(ExceptionGuard, ClearEmptiesListButKeepsLastExceptionForRethrow) {
    StartLogCapture(ywCore::logger::info);
    se_exception_initializer guard;
    RunGuarded(guard, [] { throw std::runtime_error("older"); });
    RunGuarded(guard, [] { throw ywException(22, "newest"); });
    guard.Clear();
    EXPECT_EQ(guard.size(), 0u);
    EXPECT_EQ(guard.GetErrorCode(0), 0u);
    EXPECT_EQ(guard.GetErrorText(), "");
    try {
        guard.Rethrow();
        FAIL() << "Rethrow returned";
    } catch (const ywException& e) {
        EXPECT_EQ(e.GetErrorCode(), 22u);
        EXPECT_STREQ(e.what(), "newest");
    }
    // The alias names behave the same.
    RunGuarded(guard, [] { throw 7; });
    EXPECT_EQ(guard.GetLastErrorCode(0), 7u);
    EXPECT_EQ(guard.GetLastErrorCode(1), 57u);
    guard.clear();
    EXPECT_EQ(guard.size(), 0u);
    EXPECT_EQ(guard.GetLastErrorCode(0), 0u);
    EXPECT_THROW(guard.RethrowLast(), int);
}

TEST(ExceptionGuard, DisabledLevelWritesNoLineButStillRecords) {
    StartLogCapture(ywCore::logger::error);
    se_exception_initializer guard;
    RunGuarded(guard, [] { throw ywException(5, "quiet"); });
    RunGuarded(guard, [] { throw "quiet text"; });
    EXPECT_TRUE(TakeLog().empty());
    ASSERT_EQ(guard.size(), 2u);
    EXPECT_EQ(guard.GetErrorCode(1), 5u);
    EXPECT_EQ(guard.get_exception_info(1).context,
              "ywException caught: Error [0x5], [quiet]" + kWhere);
}

TEST(ExceptionGuard, LoggingOffWritesNoLineButStillRecords) {
    // A fresh logger is off until it is initialised.
    se_exception_initializer guard;
    RunGuarded(guard, [] { throw std::logic_error("unlogged"); });
    ASSERT_EQ(guard.size(), 1u);
    EXPECT_EQ(guard.GetErrorCode(0), 9u);
    EXPECT_EQ(guard.get_exception_info(0).message, "unlogged");
}

// The guard sits below the logger: it works, and writes through whatever
// sink is connected, whether or not a logger exists.
TEST(ExceptionGuard, WritesThroughTheConnectedSinkOnly) {
    static std::vector<std::pair<std::uint64_t, std::string>> written;
    static const ywCore::ErrorLogSink_t sink{
        [](std::uint64_t level) { return level >= 0x8; },
        [](std::uint64_t level, const std::string& text) { written.emplace_back(level, text); }};
    ywCore::SetErrorLogSink(&sink);
    se_exception_initializer guard;
    RunGuarded(guard, [] { throw ywException(5, "to the sink"); });
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].first, 8u);
    const std::string tail = " - ywException caught: Error [0x5], [to the sink]" + kWhere;
    ASSERT_GE(written[0].second.size(), tail.size());
    EXPECT_EQ(written[0].second.substr(written[0].second.size() - tail.size()), tail);

    guard.SetLogLevel(ywCore::logger::debug, false);
    RunGuarded(guard, [] { throw ywException(6, "below the sink's level"); });
    ywCore::SetErrorLogSink(nullptr);
    guard.SetLogLevel(ywCore::logger::warning, false);
    RunGuarded(guard, [] { throw ywException(7, "no sink"); });
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(guard.size(), 3u);
    EXPECT_EQ(guard.GetErrorCode(0), 7u);
}

TEST(ExceptionGuard, SetLogLevelChangesTheLevelOfReports) {
    StartLogCapture(ywCore::logger::verbose);
    se_exception_initializer guard;
    guard.SetLogLevel(ywCore::logger::error, false);
    RunGuarded(guard, [] { throw std::runtime_error("loud"); });
    guard.SetAddLogLevel(ywCore::logger::verbose);  // read by nothing
    RunGuarded(guard, [] { throw std::runtime_error("loud again"); });
    const auto lines = TakeLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, ywCore::logger::error);
    EXPECT_EQ(lines[1].level, ywCore::logger::error);
}

TEST(ExceptionGuard, AddBuildsNoCodeEntryAndLogsOnlyWhenAsked) {
    StartLogCapture(ywCore::logger::info);
    se_exception_initializer guard;
    guard.add(info_t(0, "", ""), false);
    EXPECT_TRUE(TakeLog().empty());
    ASSERT_EQ(guard.size(), 1u);
    const info_t entry = guard.get_exception_info(0);
    EXPECT_EQ(entry.code, DWORD_ALL_BITS);
    EXPECT_EQ(entry.message, ywCore::GetErrorMessage(DWORD_ALL_BITS));
    EXPECT_EQ(entry.context, entry.message);

    guard.add(info_t(0x2a, "the context", "the message"), true);
    const auto lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::warning);
    EXPECT_EQ(lines[0].text,
              "Exception - error code [0x2a], context [the context], message: the message");
    EXPECT_EQ(guard.GetErrorCode(0), 0x2au);
}

TEST(ExceptionGuard, CatchMacroReportsTheHandlerFileAndLine) {
    StartLogCapture(ywCore::logger::info);
    se_exception_initializer guard;
    int line = 0;
    try {
        line = __LINE__ + 1;
        throw ywException(1, "macro");
    }
    YW_GUARD_CATCH(guard)
    ASSERT_EQ(guard.size(), 1u);
    const std::string context = guard.get_exception_info(0).context;
    EXPECT_NE(context.find(std::string("File: ") + __FILE__), std::string::npos) << context;
    // The handler's line is the one after the throw's try block.
    EXPECT_NE(context.find(", Line: " + std::to_string(line + 2)), std::string::npos) << context;
}

TEST(ExceptionGuard, GuardInsideCalledOperationKeepsItsOwnRecord) {
    StartLogCapture(ywCore::logger::info);
    se_exception_initializer outer;
    DWORD inner_code = 0;
    try {
        se_exception_initializer inner;
        RunGuarded(inner, [] { throw ywException(3, "inner"); });
        inner_code = inner.GetErrorCode(0);
        throw ywException(4, "outer");
    } catch (...) {
        outer.HandleCurrentException(kFile, kLine);
    }
    EXPECT_EQ(inner_code, 3u);
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer.GetErrorCode(0), 4u);
}

}  // namespace
