#pragma once
// Shared pieces of the process tests: the child probe program, its reports,
// and waits with deadlines.
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/tests/fork_harness.h"
#include "core/tests/logger_test_support.h"
#include "core/tests/threads_test_log.h"

namespace netsys_test {

// The probe program built next to the tests.
inline const char* ProbePath() {
    return ZV_NETSYS_CHILD_PROBE;
}

// Polls the condition every few milliseconds until it holds or the deadline
// (on the monotonic clock) has passed; true when it held.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The probe's report as key to value ("fds" -> "0 1 2"); empty when the file
// is missing.
inline std::map<std::string, std::string> ReadProbeReport(const std::string& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto split = line.find_first_of(" \t");
        if (split == std::string::npos) continue;
        const auto value = line.find_first_not_of(" \t", split);
        values[line.substr(0, split)] = value == std::string::npos ? "" : line.substr(value);
    }
    return values;
}

inline bool FileExists(const std::string& path) {
    return std::ifstream(path).good();
}

// The pid in the "created process [<command>], ..." line of the last start.
inline int CreatedPid(const std::string& command) {
    const auto lines = threads_test::LinesContaining("created process [" + command + "]");
    if (lines.empty()) return -1;
    const std::string& text = lines.back().text;
    const auto open = text.rfind("pid [");
    return open == std::string::npos ? -1 : std::stoi(text.substr(open + 5));
}

}  // namespace netsys_test
