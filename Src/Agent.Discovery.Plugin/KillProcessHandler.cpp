#include "Agent.Discovery.Plugin/KillProcessHandler.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <ios>
#include <sstream>

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/process/ProcessPrivileges.h"
#include "core/process/kill.h"

namespace KillProcessHandler {

namespace {

// The parent id of a stat line "pid (comm) state ppid ...". The command name
// may hold blanks and ")" (a process names itself), so the fields after it
// are read from behind its last ")".
zv::pid_t ParentFromStatLine(const utf_string& line) {
    std::istringstream head(line);
    head.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    zv::pid_t pid = 0;
    head >> pid;
    const auto close = line.rfind(')');
    if (close == utf_string::npos || line.find('(') > close) {
        throw std::ios_base::failure("no command name in [" + line + "]");
    }
    std::istringstream tail(line.substr(close + 1));
    tail.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    char state = 0;
    zv::pid_t ppid = 0;
    tail >> state >> ppid;
    return ppid;
}

}  // namespace

namespace detail {

utf_string GetProcStatPath(const utf_string& pid) {
    const utf_string path = "/proc/" + pid + "/stat";
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(path, ec);
    if (status.type() != boost::filesystem::regular_file) {
        throw boost::filesystem::filesystem_error(path + " is not a regular file!", ec);
    }
    return path;
}

zv::pid_t GetPpidByPid(const utf_string& pid) {
    se_exception_initializer guard;
    try {
        const utf_string path = GetProcStatPath(pid);
        std::ifstream file;
        file.exceptions(std::ios_base::failbit | std::ios_base::badbit);
        file.open(path);
        utf_string line;
        std::getline(file, line);
        return ParentFromStatLine(line);
    } catch (const boost::filesystem::filesystem_error& e) {
        YW_LOG_ERROR << "Invalid path: " << e.what();
    } catch (const std::ios_base::failure& e) {
        YW_LOG_ERROR << "Failed to parse: " << e.what();
    }
    YW_GUARD_CATCH(guard)
    return 0;
}

bool PermittedToKill(const utf_string& pid) {
    const zv::pid_t own = ::getppid();
    const zv::pid_t target = GetPpidByPid(pid);
    if (own <= 1 || target <= 1) {
        YW_LOG_ERROR << "Invalid parent pid, ppid [" << own << "], target ppid[" << target
                     << "], not permitted to kill.";
        return false;
    }
    if (own == target) return true;
    YW_LOG_ERROR << "Parent pid mismatch, ppid [" << own << "], target ppid[" << target
                 << "], not permitted to kill.";
    return false;
}

}  // namespace detail

bool HandleKillProcess(const utf_string& pid, DWORD termWaitMs, DWORD killWaitMs) {
    se_exception_initializer guard;
    try {
        const uid_t original =
            ywCore::ProcessPrivileges::instance()->GetEffectiveUIDChanger()->GetOriginalUid();
        // Restores the effective user on every way out, exceptions included.
        ywCore::EffectiveUIDChanger root(original, 0, true);
        YW_LOG_VERBOSE << "elevating privileges to execute kill method, pid [" << pid << "].";
        if (root.elevate() != 0) {
            const int error = errno;
            YW_LOG_ERROR << "Failed to elevate privileges with errno[" << error << "].";
            return false;
        }
        if (!detail::PermittedToKill(pid)) return false;
        zv::pid_t target = 0;
        try {
            target = boost::lexical_cast<zv::pid_t>(pid);
        } catch (const boost::bad_lexical_cast& e) {
            YW_LOG_ERROR << "Pid [" << pid << "] is not a number: " << e.what();
            return false;
        }
        return ywCore::kill_with_escalation(target, termWaitMs, killWaitMs);
    }
    YW_GUARD_CATCH(guard)
    return false;
}

}  // namespace KillProcessHandler
