#pragma once
// What the deployment tests share: archives whose entries carry Unix modes
// (made by python3's zipfile), file modes and owners, and a staging and
// plug-ins folder with the agent's signer certificate where plug-ins find it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/tests/requests_fixture.h"
#include "Agent.Service.Lib/tests/install_signer.h"
#include "CertMgtX509/VerifyInstallPackage.h"
#include "netsys/ProcessCreation.h"
#include "temp_folder.h"

namespace ywPluginManagerTest {

struct ModeEntry {
    std::string name;
    std::string content;
    unsigned mode;
};

// Writes the archive with each entry's Unix mode, as an archiver on Unix
// stores it, names exactly as given; a failure fails the test.
inline void WriteModeZip(const std::string& path, const std::vector<ModeEntry>& entries) {
    zvtest::TempFolder work("zv-modezip");
    std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    for i in range(2, len(sys.argv), 3):\n"
        "        info = zipfile.ZipInfo(sys.argv[i])\n"
        "        info.create_system = 3\n"
        "        info.external_attr = (0o100000 | int(sys.argv[i + 1], 8)) << 16\n"
        "        with open(sys.argv[i + 2], 'rb') as f:\n"
        "            z.writestr(info, f.read())\n";
    zvtest::WriteFile(work.str("zip.py"), script);
    std::vector<std::string> arguments = {work.str("zip.py"), path};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string content = work.str("entry" + std::to_string(i));
        zvtest::WriteFile(content, entries[i].content);
        char mode[16];
        std::snprintf(mode, sizeof(mode), "%o", entries[i].mode);
        arguments.insert(arguments.end(), {entries[i].name, mode, content});
    }
    // A registered child: the registry reaps every child, so a plain
    // system() could lose its status.
    ASSERT_EQ(0u, ywnetsys::ExecuteProcess("python3", arguments, 60000, nullptr, false)) << path;
}

// The permission bits (set-user-ID included) of the path, not following a
// link; -1 when it is missing.
inline int ModeOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return -1;
    return static_cast<int>(status.st_mode & 07777);
}

inline long OwnerOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return -1;
    return static_cast<long>(status.st_uid);
}

// The staging and plug-ins folders of a request, with the agent's signer
// certificate beside the agent's program as the agent hands it on.
class DeploymentFolders : public RequestFolders {
public:
    DeploymentFolders() {
        const char* previous = std::getenv("zviagent_path");
        m_hadAgentPath = previous != nullptr;
        if (m_hadAgentPath) m_previousAgentPath = previous;
        boost::filesystem::create_directory(temp.str("agent"));
        ::chmod(temp.str("agent").c_str(), 0755);
        signer.WriteCertificate(temp.str("agent/") + kInstallSignerFileName);
        ::setenv("zviagent_path", temp.str("agent/zviagent").c_str(), 1);
    }
    ~DeploymentFolders() {
        if (m_hadAgentPath) {
            ::setenv("zviagent_path", m_previousAgentPath.c_str(), 1);
        } else {
            ::unsetenv("zviagent_path");
        }
    }

    installtest::Signer signer;

private:
    bool m_hadAgentPath = false;
    std::string m_previousAgentPath;
};

}  // namespace ywPluginManagerTest
