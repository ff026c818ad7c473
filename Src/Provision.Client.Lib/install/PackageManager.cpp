#include "Provision.Client.Lib/install/PackageManager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <sstream>
#include <utility>

#include "core/errors/exceptions.h"
#include "core/host/FileTrust.h"
#include "core/host/UniqueFd.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "netsys/ProcessCreation.h"
#include "netsys/SmartPipeHandles.h"

namespace ProvisionClientLib {

namespace {

constexpr int kDefaultOperationTimeoutMs = 600000;
constexpr DWORD kTimedOut = 110;
constexpr std::size_t kMaxOutput = 4096;
constexpr char kAgentPackage[] = "zviagent";

utf_string Hex(DWORD value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// The word as a shell would need it to stay one argument: for the log only,
// nothing is run through a shell.
utf_string SingleQuoted(const utf_string& word) {
    utf_string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The child's standard output goes to the descriptor, or to /dev/null when
// there is none; everything else is the process library's own set-up. Only
// async-signal-safe calls run in the child.
class StdoutRedirect : public ywnetsys::ExecProcInfo::ChildProcessCallback {
public:
    explicit StdoutRedirect(int outputFd, bool withErrors = false)
        : m_outputFd(outputFd), m_withErrors(withErrors) {}

    void on_process_terminated(zv::pid_t /*pid*/, ywnetsys::ExecProcInfo_ptr_t /*info*/) override {}
    void before_fork() override {}
    void after_fork(zv::pid_t pid) override {
        if (pid != 0) return;
        if (m_outputFd >= 0) {
            // Before the set-up, which closes every descriptor above 2.
            ::dup2(m_outputFd, STDOUT_FILENO);
            if (m_withErrors) ::dup2(m_outputFd, STDERR_FILENO);
            ywnetsys::SetupChildDescriptors();
            return;
        }
        ywnetsys::SetupChildDescriptors();
        const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd >= 0 && fd != STDOUT_FILENO) {
            ::dup2(fd, STDOUT_FILENO);
            ::close(fd);
        }
    }

private:
    const int m_outputFd;
    const bool m_withErrors;
};

// Waits for the started tool within the time-out: its exit code, or 110
// after killing it when the time ran out.
DWORD WaitForTool(const ywnetsys::ExecProcInfo_ptr_t& record, DWORD timeoutMs) {
    const DWORD rc = record->WaitForExit(timeoutMs);
    if (rc == 0) return static_cast<DWORD>(record->GetExitCode().second);
    if (rc == WAIT_TIMEOUT) {
        record->KillWaitTotal(0);
        YW_LOG_ERROR << "process [" << record->GetCommand()
                     << "] was terminated after failing to complete within the timeout period.";
        return kTimedOut;
    }
    throw ywException(rc, "package tool [" + record->GetCommand() + "] - wait failed");
}

std::vector<std::string> ToolArguments(const utf_string& flags, const utf_string& target,
                                       const utf_string& extra) {
    std::vector<std::string> args{flags, target};
    if (!extra.empty()) args.push_back(extra);
    return args;
}

utf_string OwnerAndMode(const struct stat& info) {
    return "owner [" + std::to_string(info.st_uid) + "], mode [" + ywCore::OctalMode(info.st_mode) +
           "]";
}

// Why the package file may not be installed; empty when it may.
utf_string InstallerFileProblem(const utf_string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return "cannot be examined, errno [" + std::to_string(errno) + "]";
    }
    if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (!ywCore::IsTrustedOwnerAndMode(info)) return "untrusted file, " + OwnerAndMode(info);

    utf_string folder = boost::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = ".";
    // The tool opens the file by its path after the check: a folder that is
    // a link could be pointed at another folder in between.
    struct stat folderInfo {};
    if (::lstat(folder.c_str(), &folderInfo) != 0) {
        return "folder [" + folder + "] cannot be examined, errno [" + std::to_string(errno) + "]";
    }
    if (S_ISLNK(folderInfo.st_mode)) return "folder [" + folder + "] is a symbolic link";
    if (!ywCore::IsTrustedOwnerAndMode(folderInfo)) {
        return "untrusted folder [" + folder + "], " + OwnerAndMode(folderInfo);
    }
    return "";
}

}  // namespace

// ---- LinuxPackageManager ----

LinuxPackageManager::LinuxPackageManager(const utf_string& packmgr, const utf_string& queryFlags,
                                         const utf_string& installFlags,
                                         const utf_string& uninstallFlags,
                                         const utf_string& upgradeFlags)
    : packmgr(packmgr),
      queryFlags(queryFlags),
      installFlags(installFlags),
      uninstallFlags(uninstallFlags),
      upgradeFlags(upgradeFlags),
      operation_timeout_ms(kDefaultOperationTimeoutMs) {
    YW_LOG_VERBOSE << "packmgr [" << packmgr << "], queryFlags [" << queryFlags
                   << "], installFlags [" << installFlags << "], uninstallFlags [" << uninstallFlags
                   << "], upgradeFlags [" << upgradeFlags << "], operation_timeout_ms ["
                   << kDefaultOperationTimeoutMs << "]";
}

DWORD LinuxPackageManager::RunWaited(const utf_string& flags, const utf_string& target,
                                     const utf_string& extra) const {
    // The log shows the command as a shell would take it, standard output
    // discarded as the run below does.
    const utf_string commandLine = packmgr + " " + flags + " " + SingleQuoted(target) + " " +
                                   (extra.empty() ? "" : extra + " ") + " > /dev/null";
    YW_LOG_VERBOSE << "attepting to execute command [" << commandLine << "]";
    const auto record = ywnetsys::Create_Process(packmgr, ToolArguments(flags, target, extra), ".",
                                                 std::make_shared<StdoutRedirect>(-1), true);
    const DWORD result = WaitForTool(record, static_cast<DWORD>(GetOperationTimeout_ms()));
    YW_LOG_VERBOSE << "executing command [" << commandLine << "], status ["
                   << (result == 0 ? "true" : "false") << "]. code [" << Hex(result) << "]";
    return result;
}

bool LinuxPackageManager::IsIstalled(const utf_string& target, const utf_string& extra) const {
    return RunWaited(queryFlags, target, extra) == 0;
}

DWORD LinuxPackageManager::Install(const utf_string& target, const utf_string& extra) const {
    return RunWaited(installFlags, target, extra);
}

DWORD LinuxPackageManager::Upgrade(const utf_string& target, const utf_string& extra) const {
    return RunWaited(upgradeFlags, target, extra);
}

DWORD LinuxPackageManager::Uninstall(const utf_string& target, const utf_string& extra) const {
    const utf_string commandLine = packmgr + " " + uninstallFlags + " " + SingleQuoted(target) +
                                   " " + (extra.empty() ? "" : extra + " ") + " > /dev/null";
    YW_LOG_VERBOSE << "attepting to execute command [" << commandLine << "]";
    // Detached runs start with every standard stream on /dev/null.
    const DWORD result = ywnetsys::ExecuteProcessDetached(
        packmgr, ToolArguments(uninstallFlags, target, extra), ".", true);
    YW_LOG_VERBOSE << "executing command [" << commandLine << "], status ["
                   << (result == 0 ? "true" : "false") << "]. code [" << Hex(result) << "]";
    return result;
}

int LinuxPackageManager::GetOperationTimeout_ms() const {
    return operation_timeout_ms.load();
}

void LinuxPackageManager::SetOperationTimeout_ms(int timeoutMs) {
    operation_timeout_ms.store(timeoutMs);
    YW_LOG_VERBOSE << "operation_timeout_ms [" << timeoutMs << "]";
}

DWORD LinuxPackageManager::RunForOutput(const utf_string& program,
                                        const std::vector<std::string>& args,
                                        utf_string& output) const {
    return RunForOutput(program, args, output, kMaxOutput);
}

DWORD LinuxPackageManager::RunForOutput(const utf_string& program,
                                        const std::vector<std::string>& args, utf_string& output,
                                        std::size_t limit, bool withErrors) const {
    output.clear();
    ywnetsys::SmartPipeHandles<> pipe;
    if (const int error = pipe.Create()) {
        throw ywException(static_cast<DWORD>(error),
                          "package tool [" + program + "] - cannot create a pipe");
    }
    const auto record = ywnetsys::Create_Process(
        program, args, ".", std::make_shared<StdoutRedirect>(pipe.write_fd(), withErrors), true);
    pipe.close_write();

    const DWORD timeoutMs = static_cast<DWORD>(GetOperationTimeout_ms());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[512];
    for (;;) {
        // Rounded up, so that the wait never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        struct pollfd entry {
            pipe.read_fd(), POLLIN, 0
        };
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::read(pipe.read_fd(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output.size() < limit) output.append(buffer, static_cast<std::size_t>(n));
    }
    pipe.close_read();
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return WaitForTool(record, left > 0 ? static_cast<DWORD>(left) : 0);
}

bool LinuxPackageManager::AvailableInRuntime(const utf_string& name) {
    const utf_string path = zv::directories::FindExecutableInPath(name);
    YW_LOG_VERBOSE << "verifying if Package Manager [" << name << "] is available, status [" << path
                   << "]";
    return !path.empty();
}

ISystemPackageManager_ptr_t LinuxPackageManager::GetAgentPackageManager(const utf_string& distro) {
    static std::mutex lock;
    static ISystemPackageManager_ptr_t manager;
    std::lock_guard<std::mutex> guard(lock);
    if (manager) return manager;

    const utf_string upper = boost::algorithm::to_upper_copy(distro);
    if (upper.empty() || upper == "UBUNTU" || upper == "DEBIAN" || upper == "RASPBIAN") {
        if (AvailableInRuntime("dpkg")) {
            manager = std::make_shared<DPKGPackageManager>();
            YW_LOG_INFO << "OS [" << distro << "], DPKG Package Manager";
        } else {
            YW_LOG_WARN << "DPKG Package Manager is not detected in runtime. Switching to RPM.";
            manager = std::make_shared<RPMPackageManager>();
        }
    } else {
        manager = std::make_shared<RPMPackageManager>();
        YW_LOG_INFO << "OS [" << distro << "], RPM Package Manager";
    }
    return manager;
}

utf_string ISystemPackageManager::InstalledVersion(const utf_string& /*name*/) const {
    return "";
}

utf_string ISystemPackageManager::PackageFileVersion(const utf_string& /*packageFile*/) const {
    return "";
}

utf_string ISystemPackageManager::SaveInstalledPackage(const utf_string& /*name*/,
                                                       const utf_string& /*folder*/,
                                                       utf_string& error) const {
    error = "this package tool cannot save an installed package";
    return "";
}

// ---- RPMPackageManager ----

RPMPackageManager::RPMPackageManager()
    : LinuxPackageManager("rpm", "--query", "--install", "--erase", "--upgrade") {
    YW_LOG_VERBOSE << "called";
}

DWORD RPMPackageManager::Upgrade(const utf_string& target, const utf_string& extra) const {
    DWORD result = LinuxPackageManager::Upgrade(target, extra);
    if (result != 0) {
        YW_LOG_ERROR << "upgrade failed. Trying force install.";
        result = LinuxPackageManager::Install(target, "--force");
    }
    YW_LOG_VERBOSE << "status [" << (result == 0 ? "true" : "false") << "]. code [" << Hex(result)
                   << "]";
    return result;
}

utf_string RPMPackageManager::QueryPackageName(const utf_string& packageFile,
                                               utf_string& error) const {
    utf_string output;
    const DWORD result =
        RunForOutput("rpm", {"-qp", "--queryformat", "%{NAME}", packageFile}, output);
    if (result != 0) {
        error = "package name cannot be read, code [" + Hex(result) + "]";
        return "";
    }
    return boost::algorithm::trim_copy(output);
}

// ---- DPKGPackageManager ----

DPKGPackageManager::DPKGPackageManager()
    : LinuxPackageManager("dpkg", "--status", "--install", "--purge", "--install") {
    YW_LOG_VERBOSE << "called";
}

utf_string DPKGPackageManager::QueryPackageName(const utf_string& packageFile,
                                                utf_string& error) const {
    utf_string output;
    const DWORD result = RunForOutput("dpkg-deb", {"--field", packageFile, "Package"}, output);
    if (result != 0) {
        error = "package name cannot be read, code [" + Hex(result) + "]";
        return "";
    }
    return boost::algorithm::trim_copy(output);
}

// ---- the package check ----

DWORD CheckAgentInstaller(const utf_string& path, const utf_string& distro, utf_string& error) {
    utf_string reason = InstallerFileProblem(path);
    if (reason.empty()) {
        const utf_string name =
            LinuxPackageManager::GetAgentPackageManager(distro)->QueryPackageName(path, reason);
        if (reason.empty() && name != kAgentPackage) {
            reason = "package name [" + name + "] is not [" + kAgentPackage + "]";
        }
    }
    if (reason.empty()) return 0;
    error = "installer [" + path + "] refused: " + reason;
    YW_LOG_ERROR << error;
    return kInstallerRefused;
}

}  // namespace ProvisionClientLib
