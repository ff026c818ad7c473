#pragma once
// Test helpers for the argument map, INI reader, menus and file utilities:
// capture of the console sink (standard output) and of logged lines.
#include <cstdint>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.h"

namespace cmdargs_test {

// Switches the console sink on and collects what is written to std::cout
// while the object lives.
class ConsoleCapture {
public:
    ConsoleCapture() : m_old(std::cout.rdbuf(m_text.rdbuf())) {
        ywCore::DebugConsole::instance()->SetEnabled(true);
    }
    ~ConsoleCapture() {
        std::cout.rdbuf(m_old);
        ywCore::DebugConsole::instance()->SetEnabled(false);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string Text() const { return m_text.str(); }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(m_text.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::ostringstream m_text;
    std::streambuf* m_old;
};

struct LogLine {
    std::uint64_t level;
    std::string text;  // the part after the log-site prefix " - "
};

inline std::mutex& LogLock() {
    static std::mutex m;
    return m;
}

inline std::vector<LogLine>& LogLines() {
    static std::vector<LogLine> lines;
    return lines;
}

inline void LogSink(const char* text, std::uint64_t level, bool /*formatted*/) {
    std::string line(text ? text : "");
    const auto pos = line.find(" - ");
    std::lock_guard<std::mutex> lock(LogLock());
    LogLines().push_back({level, pos == std::string::npos ? line : line.substr(pos + 3)});
}

// Logging on at the mask (1: every level), no file, no console, the capture
// starting empty.
inline void StartLogCapture(std::uint64_t mask = ywCore::logger::verbose) {
    auto* log = ywCore::logger::instance();
    log->initialize(0, mask, 0, 0, "cmdargs_tests");
    {
        std::lock_guard<std::mutex> lock(LogLock());
        LogLines().clear();
    }
    log->set_log_callback(&LogSink, false);
}

inline std::vector<LogLine> CapturedLog() {
    std::lock_guard<std::mutex> lock(LogLock());
    return LogLines();
}

// Texts of the captured lines (after the prefix), in order.
inline std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (const auto& line : CapturedLog()) texts.push_back(line.text);
    return texts;
}

inline bool AnyLogContains(const std::string& fragment) {
    for (const auto& line : CapturedLog()) {
        if (line.text.find(fragment) != std::string::npos) return true;
    }
    return false;
}

}  // namespace cmdargs_test
