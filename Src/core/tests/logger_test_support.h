#pragma once
// The fixture of the logger's tests: a fresh logger and console sink, and
// every line of the logger captured.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/logging/logger.h"
#include "log_capture.h"

namespace logger_test {

// The process id in the logger's file names.
inline std::string LoggerPid() {
    return std::to_string(ywCore::logger::instance()->get_process_id());
}

// Every test starts with a new logger and console sink, both off.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    static void Reset() {
        ywCore::logger::destroy();
        ywCore::DebugConsole::destroy();
        zvtest::ClearLog();
    }

    static ywCore::logger* Log() { return ywCore::logger::instance(); }

    // Logging on at the mask, no file, no console, every line (formatted
    // unless asked otherwise) to the capture.
    static void StartWithSink(std::uint64_t mask, bool formatted = true) {
        zvtest::StartLogCapture(mask, formatted);
    }
};

}  // namespace logger_test
