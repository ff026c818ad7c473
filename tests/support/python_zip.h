#pragma once
// ZIP archives made by python3's zipfile module, so that what the system
// reads was written by another implementation: entries in the given order,
// names exactly as given (".." and all), stored uncompressed, optionally
// with the Unix mode an archiver on Unix stores.
//
// python3 runs as a registered child (netsys): the process registry reaps
// every child of a test process, so a plain system() could lose the status.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "netsys/ProcessCreation.h"
#include "temp_folder.h"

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
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    for i in range(2, len(sys.argv), 3):\n"
        "        info = zipfile.ZipInfo(sys.argv[i])\n"
        "        if sys.argv[i + 1] != '-':\n"
        "            info.create_system = 3\n"
        "            info.external_attr = (0o100000 | int(sys.argv[i + 1], 8)) << 16\n"
        "        with open(sys.argv[i + 2], 'rb') as f:\n"
        "            z.writestr(info, f.read())\n";
    WriteFile(work.str("zip.py"), script);
    std::vector<std::string> arguments = {work.str("zip.py"), path};
    for (const auto& entry : entries) arguments.insert(arguments.end(), entry.begin(), entry.end());
    ASSERT_EQ(0u, ywnetsys::ExecuteProcess("python3", arguments, 60000, nullptr, false)) << path;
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
