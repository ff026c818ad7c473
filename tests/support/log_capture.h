#pragma once
// Captures the lines the process logger hands to its sink callback, for the
// unit tests of every library. One capture serves the whole test binary;
// every test case runs in its own process, so it starts empty.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/logger.h"

namespace zvtest {

struct LogLine {
    std::uint64_t level = 0;
    std::string full;        // as handed over, log-site prefix included
    std::string site;        // the part before the first " - " (empty when there is none)
    std::string text;        // the part after the first " - " (all of it when there is none)
    bool formatted = false;  // the flag the logger passed with the line
};

// Which part of a line a look-up reads.
enum class Part { Text, Full, Site };

namespace detail {

// Never destroyed: threads a test leaves running (a singleton's scheduler)
// may still log while the program's static objects go at exit.
inline std::mutex& LogLock() {
    static auto* m = new std::mutex;
    return *m;
}

inline std::vector<LogLine>& LogLines() {
    static auto* lines = new std::vector<LogLine>;
    return *lines;
}

inline const std::string& PartOf(const LogLine& line, Part part) {
    switch (part) {
        case Part::Full:
            return line.full;
        case Part::Site:
            return line.site;
        case Part::Text:
            break;
    }
    return line.text;
}

}  // namespace detail

// Adds a line to the capture; sinks other than the logger's use it too.
inline void RecordLine(std::uint64_t level, const std::string& full, bool formatted = false) {
    LogLine line;
    line.level = level;
    line.full = full;
    line.formatted = formatted;
    const auto pos = full.find(" - ");
    if (pos == std::string::npos) {
        line.text = full;
    } else {
        line.site = full.substr(0, pos);
        line.text = full.substr(pos + 3);
    }
    std::lock_guard<std::mutex> lock(detail::LogLock());
    detail::LogLines().push_back(std::move(line));
}

// The sink callback of the process logger.
inline void LogSink(const char* text, std::uint64_t level, bool formatted) {
    RecordLine(level, text ? text : "", formatted);
}

inline void ClearLog() {
    std::lock_guard<std::mutex> lock(detail::LogLock());
    detail::LogLines().clear();
}

// Logging on at the level mask (1: every level), no file, no console, every
// line to the capture (formatted lines when asked); the capture starts empty.
inline void StartLogCapture(std::uint64_t mask = ywCore::logger::verbose, bool formatted = false) {
    auto* log = ywCore::logger::instance();
    log->initialize(0, mask, 0, 0, "zv_unit_tests");
    ClearLog();
    log->set_log_callback(&LogSink, formatted);
}

// The lines captured so far, in order.
inline std::vector<LogLine> CapturedLog() {
    std::lock_guard<std::mutex> lock(detail::LogLock());
    return detail::LogLines();
}

// The lines captured so far; the capture goes on from empty.
inline std::vector<LogLine> TakeLog() {
    std::lock_guard<std::mutex> lock(detail::LogLock());
    std::vector<LogLine> lines;
    lines.swap(detail::LogLines());
    return lines;
}

// One part of each line, in order.
inline std::vector<std::string> TextsOf(const std::vector<LogLine>& lines, Part part = Part::Text) {
    std::vector<std::string> texts;
    for (const auto& line : lines) texts.push_back(detail::PartOf(line, part));
    return texts;
}

inline std::vector<std::string> LogTexts(Part part = Part::Text) {
    return TextsOf(CapturedLog(), part);
}

inline std::vector<std::string> TakeLogTexts(Part part = Part::Text) {
    return TextsOf(TakeLog(), part);
}

// Captured lines whose part contains the fragment.
inline std::vector<LogLine> LinesContaining(const std::string& fragment, Part part = Part::Text) {
    std::vector<LogLine> found;
    for (const auto& line : CapturedLog()) {
        if (detail::PartOf(line, part).find(fragment) != std::string::npos) found.push_back(line);
    }
    return found;
}

inline bool AnyLogContains(const std::string& fragment, Part part = Part::Text) {
    return !LinesContaining(fragment, part).empty();
}

// Every test starts with a new process logger that captures every level,
// and leaves no logger behind.
class FreshLogCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ywCore::logger::destroy();
        StartLogCapture(0x1F);
    }
    void TearDown() override { ywCore::logger::destroy(); }
};

}  // namespace zvtest
