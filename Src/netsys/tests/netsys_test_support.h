#pragma once
// Shared pieces of the process tests: the child probe program, its reports,
// the pid of a start as logged, and the fixture of the tests that start
// registered children.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "log_capture.h"
#include "netsys/ProcessRegistry.h"

namespace netsys_test {

// The probe program built next to the tests.
inline const char* ProbePath() {
    return ZV_NETSYS_CHILD_PROBE;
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
    const auto lines = zvtest::LinesContaining("created process [" + command + "]");
    if (lines.empty()) return -1;
    const std::string& text = lines.back().text;
    const auto open = text.rfind("pid [");
    return open == std::string::npos ? -1 : std::stoi(text.substr(open + 5));
}

// Every line logged is captured. The registry's monitor logs until it is
// stopped: it stops before the captured lines go away with the test.
class RegistryTestBase : public ::testing::Test {
protected:
    void SetUp() override { zvtest::StartLogCapture(); }
    void TearDown() override { ywnetsys::ProcessRegistry::destroy(); }
    static ywnetsys::ProcessRegistry& Registry() { return *ywnetsys::ProcessRegistry::instance(); }
};

}  // namespace netsys_test
