#include "Agent.Discovery.Plugin/AgentRequestPaths.h"

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "Agent.Plugin.Client/TaskExecuter.h"

namespace zvDiscovery {

namespace {

namespace fs = boost::filesystem;

// The path with every link and "." or ".." resolved; empty when any part of
// it does not exist. A relative path starts at the root, never at the
// working directory.
fs::path Resolved(const utf_string& path) {
    if (path.empty()) return {};
    boost::system::error_code error;
    fs::path resolved = fs::canonical(fs::path(path), fs::path("/"), error);
    if (error) return {};
    return resolved;
}

bool IsBelow(const fs::path& folder, const fs::path& file) {
    auto f = folder.begin();
    auto p = file.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (p == file.end() || *f != *p) return false;
    }
    return p != file.end();
}

}  // namespace

utf_string RegisteredAgentPath() {
    return ZorvikAgentPluginClientImpl::TaskExecuter::instance()->GetRegistrationValue(
        "_agent_path");
}

utf_string RegisteredStagingFolder() {
    return ZorvikAgentPluginClientImpl::TaskExecuter::instance()->GetRegistrationValue(
        "_dir_staging");
}

bool IsAgentProgram(const utf_string& path, const utf_string& registered) {
    const fs::path program = Resolved(registered);
    return !program.empty() && Resolved(path) == program;
}

utf_string NotAgentProgramText(const utf_string& path, const utf_string& registered) {
    return "agent path [" + path + "] is not the agent program [" + registered + "]";
}

utf_string ResolveStagedInstaller(const utf_string& path, const utf_string& staging) {
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    const fs::path folder = Resolved(staging);
    const fs::path file = Resolved(path);
    if (folder.empty() || file.empty() || !IsBelow(folder, file)) return {};
    return file.string();
}

utf_string NotStagedInstallerText(const utf_string& path, const utf_string& staging) {
    return "installer [" + path + "] is not a file in the staging folder [" + staging + "]";
}

}  // namespace zvDiscovery
