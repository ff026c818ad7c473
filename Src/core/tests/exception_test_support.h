#pragma once
// Captures the lines the process logger hands to its sink callback.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"

namespace exception_test {

struct CapturedLine {
    std::uint64_t level;
    std::string text;  // the part after the log-site prefix " - "
};

inline std::mutex& CaptureLock() {
    static std::mutex m;
    return m;
}

inline std::vector<CapturedLine>& CapturedLines() {
    static std::vector<CapturedLine> lines;
    return lines;
}

inline void CaptureSink(const char* text, std::uint64_t level, bool /*formatted*/) {
    std::string line(text ? text : "");
    const auto pos = line.find(" - ");
    std::lock_guard<std::mutex> lock(CaptureLock());
    CapturedLines().push_back({level, pos == std::string::npos ? line : line.substr(pos + 3)});
}

// Switches the logger on with the given level mask, no file and no console,
// and starts capturing from an empty list.
inline void StartCapture(std::uint64_t mask) {
    auto* log = ywCore::logger::instance();
    log->initialize(0, mask, 0, 0, "exception_tests");
    {
        std::lock_guard<std::mutex> lock(CaptureLock());
        CapturedLines().clear();
    }
    log->set_log_callback(&CaptureSink, false);
}

inline std::vector<CapturedLine> TakeLines() {
    std::lock_guard<std::mutex> lock(CaptureLock());
    std::vector<CapturedLine> lines;
    lines.swap(CapturedLines());
    return lines;
}

}  // namespace exception_test
