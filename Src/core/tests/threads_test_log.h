#pragma once
// Captures the lines the process logger hands to its sink callback, for the
// tests of stopwatches, waits, easy threads, works, critical errors and
// scope traces.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"

namespace threads_test {

struct LogLine {
    std::uint64_t level;
    std::string full;  // the whole text, log-site prefix included
    std::string text;  // the part after the first " - "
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
    LogLines().push_back({level, line, pos == std::string::npos ? line : line.substr(pos + 3)});
}

// Logging on at the given level mask (1: every level), no file, no console;
// the capture starts empty.
inline void StartLogCapture(std::uint64_t mask = ywCore::logger::verbose) {
    auto* log = ywCore::logger::instance();
    log->initialize(0, mask, 0, 0, "threads_tests");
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

inline void ClearCapturedLog() {
    std::lock_guard<std::mutex> lock(LogLock());
    LogLines().clear();
}

// Lines whose text (after the prefix) contains the fragment.
inline std::vector<LogLine> LinesContaining(const std::string& fragment) {
    std::vector<LogLine> found;
    for (const auto& line : CapturedLog()) {
        if (line.text.find(fragment) != std::string::npos) found.push_back(line);
    }
    return found;
}

}  // namespace threads_test
