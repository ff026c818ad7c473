#include "Agent.Discovery.Plugin/AgentRemoval.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "core/host/FileTrust.h"
#include "core/host/InputFile.h"
#include "core/host/ReplaceFile.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"

namespace zvDiscovery {

namespace {

namespace fs = boost::filesystem;

constexpr char kRecordName[] = "agent-removal";
constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";

// What /proc tells of a process.
struct ProcessStat {
    char state = '?';
    pid_t parent = 0;
    pid_t session = 0;
    unsigned long long startTicks = 0;
};

bool ReadStat(pid_t pid, ProcessStat& stat) {
    ywCore::InputFile file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!file.is_open() || !std::getline(file, line)) return false;
    // The command name in parentheses may hold blanks and parentheses: the
    // fields follow the last closing one.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    long long skipped = 0;
    long long parent = 0;
    long long session = 0;
    // state, ppid, pgrp, session, then tty_nr up to itrealvalue, then
    // starttime (the 22nd field).
    fields >> stat.state >> parent >> skipped >> session;
    for (int field = 7; field <= 21; ++field) fields >> skipped;
    fields >> stat.startTicks;
    if (!fields) return false;
    stat.parent = static_cast<pid_t>(parent);
    stat.session = static_cast<pid_t>(session);
    return true;
}

bool HasEnded(const ProcessStat& stat) {
    return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x';
}

utf_string BootId() {
    ywCore::InputFile file(kBootIdPath);
    std::string id;
    if (file.is_open()) std::getline(file, id);
    boost::algorithm::trim(id);
    // One word in the record whatever the system gave.
    return id.empty() ? "-" : id;
}

// The children of this process that lead a session of their own and run.
std::set<pid_t> ChildSessionLeaders() {
    std::set<pid_t> found;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
        ProcessStat stat;
        if (ReadStat(static_cast<pid_t>(pid), stat) && stat.parent == self &&
            stat.session == static_cast<pid_t>(pid) && !HasEnded(stat)) {
            found.insert(static_cast<pid_t>(pid));
        }
    }
    return found;
}

}  // namespace

bool ReadProcessIdentity(pid_t pid, ProcessIdentity& identity) {
    ProcessStat stat;
    if (pid <= 0 || !ReadStat(pid, stat) || HasEnded(stat)) return false;
    identity.pid = pid;
    identity.startTicks = stat.startTicks;
    identity.bootId = BootId();
    return true;
}

DWORD StartAndAdoptDetached(const std::function<DWORD()>& start, ProcessIdentity& started) {
    started = ProcessIdentity();
    int wasSubreaper = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &wasSubreaper, 0, 0, 0);
    const bool adopting = wasSubreaper != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    if (!adopting) {
        YW_LOG_WARN << "cannot adopt the detached program, errno [" << errno
                    << "]: it is not watched";
    }
    const std::set<pid_t> before = adopting ? ChildSessionLeaders() : std::set<pid_t>();
    const DWORD result = start();
    // The start returns once its first child has been reaped, so the
    // program it left behind has become a child of this process by then.
    std::set<pid_t> adopted = adopting ? ChildSessionLeaders() : std::set<pid_t>();
    if (adopting && wasSubreaper == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    for (const pid_t pid : before) adopted.erase(pid);
    if (result != 0 || adopted.empty()) return result;
    if (adopted.size() > 1) {
        YW_LOG_WARN << "the detached program cannot be told among [" << adopted.size()
                    << "] new processes: it is not watched";
        return result;
    }
    if (!ReadProcessIdentity(*adopted.begin(), started)) started = ProcessIdentity();
    return result;
}

AgentRemovalRecord::AgentRemovalRecord()
    : AgentRemovalRecord(
          (fs::path(zv::directories::GetAppDataDirectory()) / kRecordName).string()) {}

AgentRemovalRecord::AgentRemovalRecord(utf_string path) : m_path(std::move(path)) {}

ProcessIdentity AgentRemovalRecord::Running() const {
    struct stat info {};
    if (::lstat(m_path.c_str(), &info) != 0) return {};
    if (!S_ISREG(info.st_mode) || !ywCore::IsTrustedOwnerAndMode(info)) {
        YW_LOG_WARN << "removal record [" << m_path << "] is not trusted: owner [" << info.st_uid
                    << "], mode [" << ywCore::OctalMode(info.st_mode) << "]";
        return {};
    }
    ProcessIdentity recorded;
    {
        ywCore::InputFile file(m_path);
        long long pid = 0;
        file >> pid >> recorded.startTicks >> recorded.bootId;
        recorded.pid = file && pid > 0 ? static_cast<pid_t>(pid) : 0;
    }
    ProcessIdentity now;
    if (recorded.pid != 0 && ReadProcessIdentity(recorded.pid, now) && now == recorded) {
        return recorded;
    }
    YW_LOG_INFO << "the recorded removal [" << recorded.pid << "] has ended";
    boost::system::error_code ec;
    fs::remove(m_path, ec);
    return {};
}

void AgentRemovalRecord::Save(const ProcessIdentity& removal) const {
    const std::string content = std::to_string(removal.pid) + " " +
                                std::to_string(removal.startTicks) + " " + removal.bootId + "\n";
    utf_string error;
    if (const DWORD rc = ywCore::ReplaceFileContent(m_path, content, 0600, error)) {
        YW_LOG_ERROR << "removal record [" << m_path << "] cannot be written, code [" << rc
                     << "]: " << error;
        return;
    }
    YW_LOG_INFO << "removal of the agent's package runs as process [" << removal.pid << "]";
}

}  // namespace zvDiscovery
