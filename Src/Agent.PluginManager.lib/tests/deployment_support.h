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
#include "CertMgtX509/VerifyInstallPackage.h"
#include "install_signer.h"
#include "netsys/ProcessCreation.h"
#include "python_zip.h"
#include "temp_folder.h"

namespace ywPluginManagerTest {

using ModeEntry = zvtest::ZipModeEntry;
using zvtest::WritePythonModeZip;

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
