#pragma once
// A fresh temporary folder for a test's files, and whole-file reads and
// writes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>

namespace zvtest {

// A new folder below the temporary directory, removed with everything in it
// when the object goes.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "zv-test") {
        std::string pattern =
            (boost::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(&pattern[0]) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
        m_path = pattern;
    }
    ~TempFolder() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const boost::filesystem::path& path() const { return m_path; }
    // The folder, or the named entry in it.
    std::string str(const std::string& name = "") const {
        return name.empty() ? m_path.string() : (m_path / name).string();
    }

private:
    boost::filesystem::path m_path;
};

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content with the bytes.
inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace zvtest
