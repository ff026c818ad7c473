#include "Provision.Client.Lib/install/LinuxServiceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors/exceptions.h"
#include "core/host/FileTrust.h"
#include "core/host/UniqueFd.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "netsys/ProcessCreation.h"

namespace fs = boost::filesystem;

namespace ProvisionClientLib {

namespace {

constexpr int kOperationTimeoutMs = 600000;
constexpr const char* kUpdateServiceFolder = ".update.service";
constexpr const char* kProgramPathVariable = "zviagent_path";

// Root runs what the script does and trusts the pid a pid file names, so
// only root or the agent's own user may have written either
// (ywCore::IsTrustedOwnerAndMode).
utf_string UntrustedText(const utf_string& what, const utf_string& path, const struct stat& info) {
    return what + " [" + path + "] is not trusted: owner [" + std::to_string(info.st_uid) +
           "], mode [" + ywCore::OctalMode(info.st_mode) + "]";
}

// The script must be a regular file (not a link) in a folder that only root
// or the effective user can change. A missing script is left to the run,
// which then fails like any program that cannot be started.
void CheckScriptTrusted(const utf_string& script) {
    const utf_string folder = fs::path(script).parent_path().string();
    struct stat info {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &info) == 0 &&
        !ywCore::IsTrustedOwnerAndMode(info)) {
        throw ywException(13, UntrustedText("service script", folder, info));
    }
    if (::lstat(script.c_str(), &info) != 0) return;
    if (!S_ISREG(info.st_mode) || !ywCore::IsTrustedOwnerAndMode(info)) {
        throw ywException(13, UntrustedText("service script", script, info));
    }
}

// The command as the log shows it: the service name as one single-quoted
// word, so that blanks and shell characters in it are visible as part of it.
utf_string CommandText(const utf_string& script, const utf_char* verb, const utf_string& name) {
    utf_string quoted = "'";
    for (const char c : name) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return script + " " + verb + " " + quoted;
}

}  // namespace

LinuxServiceManager::LinuxServiceManager() : operation_timeout_ms(kOperationTimeoutMs) {
    // The script lies beside the agent program; the copy that runs from the
    // update-service folder uses the one of the installed agent. Without
    // "zviagent_path" the running program's own folder is used, never a
    // script found along PATH.
    utf_string program = zv::GetEnvironmentVariable(kProgramPathVariable);
    if (program.empty()) program = zv::directories::GetProgramPath();
    fs::path dir = fs::path(program).parent_path();
    if (dir.filename() == kUpdateServiceFolder) dir = dir.parent_path();
    aidScriptPath = (dir / kAidScriptName).string();
}

DWORD LinuxServiceManager::RunAidCommand(const utf_char* verb, const utf_string& serviceName,
                                         bool detach) const {
    const utf_string command = CommandText(aidScriptPath, verb, serviceName);
    YW_LOG_VERBOSE << "attepting to execute command [" << command << "]"
                   << (detach ? " detached" : "") << ".";
    CheckScriptTrusted(aidScriptPath);
    const std::vector<std::string> args{verb, serviceName};
    DWORD result = 0;
    if (detach) {
        result = ywnetsys::ExecuteProcessDetached(aidScriptPath, args, ".", true);
    } else {
        result = ywnetsys::ExecuteProcess(aidScriptPath, args,
                                          static_cast<DWORD>(GetOperationTimeout_ms()), ".", true);
    }
    YW_LOG_VERBOSE << "command [" << command << "] returned status [" << result << "]";
    return result;
}

DWORD LinuxServiceManager::GetServiceStatus(const utf_string& serviceName) const {
    return RunAidCommand("status", serviceName, false);
}

bool LinuxServiceManager::ServiceExists(const utf_string& serviceName) const {
    const DWORD status = GetServiceStatus(serviceName);
    return status == 0 || status == 1 || status == 3;
}

bool LinuxServiceManager::IsServiceRunning(const utf_string& serviceName) const {
    return GetServiceStatus(serviceName) == 0;
}

bool LinuxServiceManager::IsServiceStopped(const utf_string& serviceName) const {
    const DWORD status = GetServiceStatus(serviceName);
    return status == 1 || status == 3;
}

DWORD LinuxServiceManager::StartService(const utf_string& serviceName) const {
    return RunAidCommand("start", serviceName, false);
}

DWORD LinuxServiceManager::StopService(const utf_string& serviceName, bool detach) const {
    return RunAidCommand("stop", serviceName, detach);
}

DWORD LinuxServiceManager::RestartService(const utf_string& serviceName) const {
    return RunAidCommand("restart", serviceName, false);
}

DWORD LinuxServiceManager::EnableService(const utf_string& serviceName) const {
    return RunAidCommand("enable", serviceName, false);
}

DWORD LinuxServiceManager::DisableService(const utf_string& serviceName) const {
    return RunAidCommand("disable", serviceName, false);
}

DWORD LinuxServiceManager::StopAndDisableService(const utf_string& serviceName, bool detach) const {
    return RunAidCommand("stopanddisable", serviceName, detach);
}

unsigned long LinuxServiceManager::GetServiceProcessPid(const utf_string& serviceName) const {
    if (ServiceExists(serviceName)) return ReadServiceProcessPid(serviceName);
    YW_LOG_ERROR << "failed to find service [" << serviceName << "]";
    return kNoPid;
}

unsigned long LinuxServiceManager::ReadServiceProcessPid(const utf_string& serviceName) const {
    const utf_string fileName = serviceName + ".pid";
    const std::vector<fs::path> candidates{
        fs::path("/var/run") / fileName, fs::path("/tmp") / fileName,
        fs::path(zv::directories::GetProgramDirectory()) / fileName};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const utf_string path = candidates[i].string();
        const bool last = i + 1 == candidates.size();
        // Any user may plant a file in "/tmp", and a pid read here can lead
        // to the removal of the folder of that process's program: only a
        // regular file that root or the effective user wrote counts.
        if (!fs::exists(fs::symlink_status(candidates[i]))) {
            if (last) {
                YW_LOG_VERBOSE << "pid file [" << path << "] doesn't exist. Returning [-1].";
                return kNoPid;
            }
            YW_LOG_VERBOSE << "pid file [" << path << "] doesn't exist.";
            continue;
        }
        YW_LOG_VERBOSE << "attemping to get PID from file [" << path << "]";
        ywCore::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd && errno != ELOOP) {
            YW_LOG_VERBOSE << "failed to open pid file [" << path << "]. Returning [-1].";
            return kNoPid;
        }
        struct stat info {};
        const bool examined =
            fd ? ::fstat(fd.get(), &info) == 0 : ::lstat(path.c_str(), &info) == 0;
        if (!fd || !examined || !S_ISREG(info.st_mode) || !ywCore::IsTrustedOwnerAndMode(info)) {
            YW_LOG_WARN << UntrustedText("pid file", path, info);
            if (last) return kNoPid;
            continue;
        }
        std::string text;
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
        YW_LOG_VERBOSE << "PID file data [" << text << "]";
        return boost::lexical_cast<unsigned long>(text);
    }
    return kNoPid;
}

utf_string LinuxServiceManager::GetServiceExecutable(const utf_string& serviceName) const {
    const unsigned long pid = GetServiceProcessPid(serviceName);
    if (pid == kNoPid) {
        YW_LOG_VERBOSE << "no process pid found for service [" << serviceName << "]";
        return "";
    }
    const fs::path link = fs::path("/proc") / std::to_string(pid) / "exe";
    // A process that ended in between, or ended and was not yet reaped, keeps
    // no readable link: it has no executable to report, like one gone.
    boost::system::error_code ec;
    const fs::path read =
        fs::exists(fs::symlink_status(link)) ? fs::read_symlink(link, ec) : fs::path();
    if (read.empty() && (!ec || ec == boost::system::errc::no_such_file_or_directory)) {
        YW_LOG_ERROR << "wrong path [" << link.string() << "] is used to find service ["
                     << serviceName << "] executable.";
        return "";
    }
    if (ec) throw fs::filesystem_error("cannot read the executable link", link, ec);
    const utf_string target = read.string();
    YW_LOG_VERBOSE << "executable path for service [" << serviceName << "] is [" << target << "]";
    return target;
}

}  // namespace ProvisionClientLib
