#pragma once
// Captures what reaches the process logger's sink callback and what reaches
// the log facade's sink, for the tests of secure strings, random values,
// the facade, OpenSSL set-up, digests, the system log, the attempt timer and
// serial numbers.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/logfacade.h"
#include "core/logger.h"

namespace capture_test {

struct Line {
    std::uint64_t level;
    std::string full;  // as handed over, log-site prefix included
    std::string text;  // the part after the first " - "
};

inline std::mutex& Lock() {
    static std::mutex m;
    return m;
}

inline std::vector<Line>& Lines() {
    static std::vector<Line> lines;
    return lines;
}

inline void Record(std::uint64_t level, const std::string& line) {
    const auto pos = line.find(" - ");
    std::lock_guard<std::mutex> lock(Lock());
    Lines().push_back({level, line, pos == std::string::npos ? line : line.substr(pos + 3)});
}

inline void ProcessLoggerSink(const char* text, std::uint64_t level, bool /*formatted*/) {
    Record(level, text ? text : "");
}

// The process logger on with the mask, no file, no console; capture emptied.
inline void StartProcessLogCapture(std::uint64_t mask = ywCore::logger::verbose) {
    auto* log = ywCore::logger::instance();
    log->initialize(0, mask, 0, 0, "core3_tests");
    {
        std::lock_guard<std::mutex> lock(Lock());
        Lines().clear();
    }
    log->set_log_callback(&ProcessLoggerSink, false);
}

// The facade's sink records the numeric level in place of a level bit.
inline void FacadeSink(int level, std::string text) {
    Record(static_cast<std::uint64_t>(level), text);
}

// The facade at the level with the recording sink; capture emptied.
inline void StartFacadeCapture(int level) {
    auto facade = zv::logger::GetLogger();
    {
        std::lock_guard<std::mutex> lock(Lock());
        Lines().clear();
    }
    facade->sink.store(&FacadeSink);
    facade->level.store(level);
}

inline std::vector<Line> Captured() {
    std::lock_guard<std::mutex> lock(Lock());
    return Lines();
}

inline void Clear() {
    std::lock_guard<std::mutex> lock(Lock());
    Lines().clear();
}

// Lines that contain the fragment anywhere, prefix included.
inline std::vector<Line> Containing(const std::string& fragment) {
    std::vector<Line> found;
    for (const auto& line : Captured()) {
        if (line.full.find(fragment) != std::string::npos) found.push_back(line);
    }
    return found;
}

// True when any captured line, prefix included, contains the fragment.
inline bool AnyContains(const std::string& fragment) {
    return !Containing(fragment).empty();
}

}  // namespace capture_test
