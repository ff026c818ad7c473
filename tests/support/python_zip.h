#pragma once
// ZIP archives made by python3's zipfile module, so that what the system
// reads was written by another implementation: entries in the given order,
// names exactly as given (".." and all), stored uncompressed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "temp_folder.h"

namespace zvtest {

// The entries of an archive: name and content.
using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// Writes the archive to the path; a failure fails the test.
inline void WritePythonZip(const std::string& path, const ZipEntries& entries) {
    TempFolder work("zv-pyzip");
    std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    for i in range(2, len(sys.argv), 2):\n"
        "        with open(sys.argv[i + 1], 'rb') as f:\n"
        "            z.writestr(sys.argv[i], f.read())\n";
    WriteFile(work.str("zip.py"), script);
    // Every argument goes in single quotes; the names the tests use hold
    // none.
    const auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    std::string command = "python3 " + quoted(work.str("zip.py")) + " " + quoted(path);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string content = work.str("entry" + std::to_string(i));
        WriteFile(content, entries[i].second);
        command += " " + quoted(entries[i].first) + " " + quoted(content);
    }
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

}  // namespace zvtest
