#pragma once
// ZIP archives made by python3's zipfile module, so that what the system
// reads was written by another implementation: entries in the given order,
// names exactly as given (".." and all), stored uncompressed, optionally
// with the Unix mode an archiver on Unix stores.
//
// python3 runs without a shell. A test process may run the child-process
// registry, whose reaper collects every child, so the exit status can be
// lost: the script writes the archive under another name and renames it
// when done, and the archive's presence is what counts.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "temp_folder.h"

extern char** environ;

namespace zvtest {

// The entries of an archive: name and content.
using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// An entry with the Unix mode (0755, 0644) stored for it.
struct ZipModeEntry {
    std::string name;
    std::string content;
    unsigned mode;
};

namespace detail {

// Each entry is given as name, mode ("-" for none) and the file holding its
// content.
inline void RunPythonZip(const std::string& path,
                         const std::vector<std::vector<std::string>>& entries, TempFolder& work) {
    const std::string script =
        "import os, sys, zipfile\n"
        "part = sys.argv[1] + '.part'\n"
        "with zipfile.ZipFile(part, 'w') as z:\n"
        "    for i in range(2, len(sys.argv), 3):\n"
        "        info = zipfile.ZipInfo(sys.argv[i])\n"
        "        if sys.argv[i + 1] != '-':\n"
        "            info.create_system = 3\n"
        "            info.external_attr = (0o100000 | int(sys.argv[i + 1], 8)) << 16\n"
        "        with open(sys.argv[i + 2], 'rb') as f:\n"
        "            z.writestr(info, f.read())\n"
        "os.replace(part, sys.argv[1])\n";
    WriteFile(work.str("zip.py"), script);
    std::vector<std::string> arguments = {"python3", work.str("zip.py"), path};
    for (const auto& entry : entries) arguments.insert(arguments.end(), entry.begin(), entry.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    boost::system::error_code ignored;
    boost::filesystem::remove(path, ignored);
    pid_t pid = 0;
    ASSERT_EQ(0, ::posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ)) << path;
    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // ECHILD: another reaper collected the ended child and its status.
    if (waited == pid) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
    } else {
        ASSERT_EQ(errno, ECHILD) << path;
    }
    ASSERT_TRUE(boost::filesystem::exists(path)) << path;
}

}  // namespace detail

// Writes the archive to the path; a failure fails the test.
inline void WritePythonZip(const std::string& path, const ZipEntries& entries) {
    TempFolder work("zv-pyzip");
    std::vector<std::vector<std::string>> listed;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string content = work.str("entry" + std::to_string(i));
        WriteFile(content, entries[i].second);
        listed.push_back({entries[i].first, "-", content});
    }
    detail::RunPythonZip(path, listed, work);
}

// The same with each entry's Unix mode.
inline void WritePythonModeZip(const std::string& path, const std::vector<ZipModeEntry>& entries) {
    TempFolder work("zv-pyzip");
    std::vector<std::vector<std::string>> listed;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string content = work.str("entry" + std::to_string(i));
        WriteFile(content, entries[i].content);
        char mode[16];
        std::snprintf(mode, sizeof(mode), "%o", entries[i].mode);
        listed.push_back({entries[i].name, mode, content});
    }
    detail::RunPythonZip(path, listed, work);
}

}  // namespace zvtest
