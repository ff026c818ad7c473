#pragma once
// Fixtures for the logger's tests: a fresh logger and console sink, a sink
// callback that records every line, and a fresh temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"

namespace logger_test {

struct SinkLine {
    std::uint64_t level;
    std::string text;
    bool formatted;
};

inline std::mutex& SinkLock() {
    static std::mutex m;
    return m;
}

inline std::vector<SinkLine>& SinkLines() {
    static std::vector<SinkLine> lines;
    return lines;
}

inline void RecordingSink(const char* text, std::uint64_t level, bool formatted) {
    std::lock_guard<std::mutex> lock(SinkLock());
    SinkLines().push_back({level, text ? text : "", formatted});
}

inline std::vector<SinkLine> TakeSinkLines() {
    std::lock_guard<std::mutex> lock(SinkLock());
    std::vector<SinkLine> lines;
    lines.swap(SinkLines());
    return lines;
}

// The texts only.
inline std::vector<std::string> TakeSinkTexts() {
    std::vector<std::string> texts;
    for (auto& line : TakeSinkLines()) texts.push_back(line.text);
    return texts;
}

// Every test starts with a new logger and console sink, both off.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    static void Reset() {
        ywCore::logger::destroy();
        ywCore::DebugConsole::destroy();
        TakeSinkLines();
    }

    static ywCore::logger* Log() { return ywCore::logger::instance(); }

    // Logging on at the mask, no file, no console, every line to the sink.
    static void StartWithSink(std::uint64_t mask, bool formatted = true) {
        Log()->initialize(0, mask, 0, 0, "logger_tests");
        Log()->set_log_callback(&RecordingSink, formatted);
        TakeSinkLines();
    }
};

// A fresh folder that is removed with everything in it at the end.
class TempFolder {
public:
    TempFolder() {
        std::string pattern =
            (boost::filesystem::temp_directory_path() / "logger-test-XXXXXX").string();
        if (::mkdtemp(&pattern[0]) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        m_path = pattern;
    }
    ~TempFolder() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const boost::filesystem::path& path() const { return m_path; }
    std::string str(const std::string& name = "") const {
        return name.empty() ? m_path.string() : (m_path / name).string();
    }

private:
    boost::filesystem::path m_path;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace logger_test
