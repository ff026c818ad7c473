#pragma once
// The test process as a program that recorded a folder as its starting
// folder and then left it for "/"; the test's own working directory comes
// back, and the record is forgotten, when the scope ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>

#include "core/host/directories.h"

namespace zvtest {

class StartingDirectoryScope {
public:
    explicit StartingDirectoryScope(const std::string& folder)
        : m_saved(boost::filesystem::current_path()) {
        if (::chdir(folder.c_str()) != 0) ADD_FAILURE() << "cannot enter " << folder;
        zv::directories::RecordStartingDirectory();
        if (::chdir("/") != 0) ADD_FAILURE() << "cannot enter /";
    }
    ~StartingDirectoryScope() {
        zv::directories::ResetStartingDirectoryForTesting();
        if (::chdir(m_saved.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << m_saved;
    }
    StartingDirectoryScope(const StartingDirectoryScope&) = delete;
    StartingDirectoryScope& operator=(const StartingDirectoryScope&) = delete;

private:
    boost::filesystem::path m_saved;
};

}  // namespace zvtest
