// The host-level steps of a package installation: archives, modes, the
// privileged program mode and the runs of package programs.
#include "Agent.PluginManager.lib/deployment/installer.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

#include "Agent.PluginManager.lib/requests/AmsDetectionRequest.h"
#include "Agent.PluginManager.lib/transactions/IPluginManagerEventListener.h"
#include "Agent.PluginManager.lib/transactions/MessageTransaction.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/process/ProcessPrivileges.h"
#include "netsys/ProcessCreation.h"
#include "zip/UnzipFile.h"

namespace ywPluginManager {

namespace fs = boost::filesystem;

namespace {

constexpr DWORD kNoApplicableActionRule = 22;
constexpr DWORD kNotARegularFile = 22;
constexpr DWORD kTerminateCloseWaitMs = 5000;
constexpr DWORD kTerminateExitWaitMs = 2000;
// Installed files: programs 0755, everything else 0644; folders 0755.
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;
// Set-user-ID, owner execute, group read and execute; never group or other
// write on a program that runs as root.
constexpr mode_t kPrivilegedBits = 04150;
constexpr mode_t kForeignWrite = 022;
constexpr mode_t kAnyExecute = 0111;

// Removes a temporary tree when the operation ends, whatever the outcome.
class autodeleter {
public:
    explicit autodeleter(utf_string path) : m_path(std::move(path)) {}
    ~autodeleter() {
        if (fs::exists(m_path, m_error) && !m_error) fs::remove_all(m_path, m_error);
        if (m_error) {
            YW_LOG_WARN << "Failed to delete temporary dir [" << m_path
                        << "]; ec=" << m_error.value();
        }
    }
    autodeleter(const autodeleter&) = delete;
    autodeleter& operator=(const autodeleter&) = delete;

private:
    utf_string m_path;
    boost::system::error_code m_error;
};

// An open descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

utf_string Hex(DWORD code) {
    std::ostringstream text;
    text << std::hex << code;
    return text.str();
}

DWORD WaitMilliseconds(std::uint64_t seconds) {
    constexpr DWORD largest = std::numeric_limits<DWORD>::max();
    return seconds > largest / 1000 ? largest : static_cast<DWORD>(seconds * 1000);
}

// The text as one word of a command line: in double quotes, with quotes and
// backslashes escaped, so that a folder with blanks stays one argument.
utf_string QuotedWord(const utf_string& text) {
    utf_string word = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') word += '\\';
        word += c;
    }
    return word + "\"";
}

// A regular file (never through a link) gets the mode; anything else stays.
void SetRegularFileMode(const utf_string& path, mode_t mode, bool fromOwnMode) {
    const Descriptor file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
        YW_LOG_WARN << "failed to apply permissions for " << path << ", error code ["
                    << ywCore::GetErrorMessage(static_cast<DWORD>(errno)) << "]";
        return;
    }
    if (!S_ISREG(status.st_mode)) return;
    if (fromOwnMode) mode = (status.st_mode & kAnyExecute) != 0 ? kProgramMode : kFileMode;
    if ((status.st_mode & 07777) == mode) return;
    YW_LOG_VERBOSE << "Setting file permissions for " << path;
    if (::fchmod(file.get(), mode) != 0) {
        YW_LOG_WARN << "failed to apply permissions for " << path << ", error code ["
                    << ywCore::GetErrorMessage(static_cast<DWORD>(errno)) << "]";
    }
}

void SetFolderMode(const fs::path& folder) {
    boost::system::error_code ec;
    fs::permissions(folder, static_cast<fs::perms>(kFolderMode), ec);
    if (ec) {
        YW_LOG_WARN << "failed to apply permissions for " << folder.string() << ", error code ["
                    << ec.message() << "]";
    }
}

// Extraction writes files without the archive's modes; an entry that a Unix
// archiver stored with any execute bit gets the owner's execute bit back, so
// that applyFilePermissions can tell programs from data.
void KeepExecuteBits(zvZip::UnzipFile& archive, const utf_string& directory) {
    constexpr unsigned kUnixHost = 3;
    const unzFile handle = archive.GetHandle();
    if (handle == nullptr) return;
    for (int step = unzGoToFirstFile(handle); step == UNZ_OK; step = unzGoToNextFile(handle)) {
        unz_file_info64 info{};
        char name[4097] = {};
        if (unzGetCurrentFileInfo64(handle, &info, name, sizeof(name) - 1, nullptr, 0, nullptr,
                                    0) != UNZ_OK) {
            return;
        }
        const utf_string entry(name);
        if (entry.empty() || entry.back() == '/' || (info.version >> 8) != kUnixHost) continue;
        if (((info.external_fa >> 16) & kAnyExecute) == 0) continue;
        const utf_string path = (fs::path(directory) / entry).string();
        const Descriptor file(
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        if (::fchmod(file.get(), (status.st_mode & 07777) | S_IXUSR) != 0) {
            YW_LOG_WARN << "failed to apply permissions for " << path << ", error code ["
                        << ywCore::GetErrorMessage(static_cast<DWORD>(errno)) << "]";
        }
    }
}

}  // namespace

DWORD installer::unpackAgentPackage(const utf_string& archive, const utf_string& directory) {
    YW_LOG_VERBOSE << "agent package [" << archive << "], extract path [" << directory << "]";
    m_failureText.clear();
    zvZip::UnzipFile zip;
    const DWORD opened = zip.Open(archive);
    if (opened != 0) {
        YW_LOG_ERROR << "OpenZip failed, rc [" << Hex(opened) << "]";
        return kArchiveNotOpened;
    }
    YW_LOG_VERBOSE << "called to extract to the agent package: " << archive
                   << " to directory: " << directory;
    if (!fs::exists(directory)) {
        YW_LOG_INFO << "extraction directory [" << directory
                    << "] doesn't exist and will attempt to create";
        if (!fs::create_directories(directory)) {
            YW_LOG_ERROR << "attempt to create the extraction directory failed, path: "
                         << directory;
            return kDirectoryNotCreated;
        }
        YW_LOG_VERBOSE << "extraction directory [" << directory << "] successfully created";
    }
    DWORD code = 0;
    const std::int64_t count = zip.ExtractToDirectory(directory);
    const zvZip::ExtractFailure& refused = zip.LastExtractFailure();
    if (count < 0 && refused.error != 0) {
        // The system refused a write (a full disk, say): that is the cause
        // to report, not the archive.
        m_failureText = "Writing into [" + refused.folder + "] failed";
        YW_LOG_ERROR << "unzip failed. " << m_failureText << ": "
                     << ywCore::GetErrorMessage(static_cast<DWORD>(refused.error));
        code = static_cast<DWORD>(refused.error);
    } else if (count < 0) {
        YW_LOG_ERROR << "unzip failed, possible the package was empty.";
        code = kExtractionFailed;
    } else {
        YW_LOG_VERBOSE << "unzipped [" << count << "] files.";
        KeepExecuteBits(zip, directory);
    }
    zip.Close();
    YW_LOG_VERBOSE << "result [" << code << "]";
    return code;
}

DWORD installer::unpackPackage(const utf_string& archive, const utf_string& directory) {
    YW_LOG_VERBOSE << "called for agent package [" << archive << "], extract path [" << directory
                   << "]";
    return unpackAgentPackage(archive, directory);
}

DWORD installer::applyFilePermissions(const utf_string& directory, const utf_string& file) {
    // The agent loads only manifests and programs that nobody but their
    // owner may write.
    SetRegularFileMode(file, kFileMode, false);

    boost::system::error_code ec;
    const fs::file_status status = fs::symlink_status(directory, ec);
    if (ec || !fs::is_directory(status)) {
        YW_LOG_VERBOSE << "file permissions not applied, the directory '" << directory
                       << "' does not exist, error code [" << ec.message() << "]";
        return 0;
    }
    fs::recursive_directory_iterator walk(directory, ec);
    if (ec) {
        YW_LOG_WARN << "failed to apply permissions, the directory '" << directory
                    << "' could not be opened, error code [" << ec.message() << "]";
        return 0;
    }
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(ec)) {
        if (ec) {
            YW_LOG_WARN << "failed to retrieve permissions for " << walk->path().string()
                        << ", error code [" << ec.message() << "]";
            ec.clear();
            continue;
        }
        boost::system::error_code entryError;
        const fs::file_status entry = fs::symlink_status(walk->path(), entryError);
        if (entryError) {
            YW_LOG_WARN << "failed to retrieve permissions for " << walk->path().string()
                        << ", error code [" << entryError.message() << "]";
            continue;
        }
        if (fs::is_directory(entry)) {
            SetFolderMode(walk->path());
        } else if (fs::is_regular_file(entry)) {
            SetRegularFileMode(walk->path().string(), 0, true);
        }
    }
    SetFolderMode(directory);
    return 0;
}

DWORD installer::verifyInstalledPackage(const utf_string& archive, const utf_string& installRoot,
                                        const utf_string& pluginName,
                                        const utf_string& temporaryDirectory) {
    YW_LOG_VERBOSE << "called for agent package [" << archive << "], extract path [" << installRoot
                   << "]";
    // The check folder is made afresh, for this user only: one that is there
    // already (a link someone placed, say) is never extracted into, nor
    // removed.
    if (::mkdir(temporaryDirectory.c_str(), 0700) != 0) {
        const int error = errno;
        YW_LOG_WARN << "Cannot create temp dir [" << temporaryDirectory << "]; ec=" << error;
        return static_cast<DWORD>(error);
    }
    const autodeleter cleanup(temporaryDirectory);
    boost::system::error_code ec;
    const fs::path named = fs::path(temporaryDirectory) / pluginName;
    fs::create_directory(named, ec);
    if (ec) {
        YW_LOG_WARN << "Cannot create temp dir [" << named.string() << "]; ec=" << ec.value();
        return static_cast<DWORD>(ec.value());
    }
    const DWORD unpacked = unpackAgentPackage(archive, temporaryDirectory);
    if (unpacked != 0) {
        YW_LOG_WARN << "Failed to unpack package [" << archive << "] to [" << temporaryDirectory
                    << "]; err=" << unpacked;
        return unpacked;
    }
    const fs::path root(temporaryDirectory);
    fs::recursive_directory_iterator walk(root, ec);
    if (ec) {
        YW_LOG_WARN << "Cannot create dir iterator [" << temporaryDirectory
                    << "]; ec=" << ec.value();
        return static_cast<DWORD>(ec.value());
    }
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(ec)) {
        if (ec) {
            YW_LOG_WARN << "Cannot stat [" << walk->path().string() << "]; ec=" << ec.value();
            return static_cast<DWORD>(ec.value());
        }
        const fs::path extracted = walk->path();
        const fs::file_status extractedStatus = fs::symlink_status(extracted, ec);
        if (ec) {
            YW_LOG_WARN << "Cannot stat [" << extracted.string() << "]; ec=" << ec.value();
            return static_cast<DWORD>(ec.value());
        }
        if (fs::is_directory(extractedStatus)) continue;
        const fs::path relative = extracted.lexically_relative(root);
        YW_LOG_VERBOSE << "Processing relative path [" << relative.string() << "]";
        const fs::path installed = fs::path(installRoot) / relative;
        const fs::file_status installedStatus = fs::symlink_status(installed, ec);
        if (!ec && installedStatus.type() == fs::file_not_found) {
            ec.assign(ENOENT, boost::system::system_category());
        }
        if (ec) {
            YW_LOG_WARN << "Cannot stat [" << installed.string() << "]; ec=" << ec.value();
            return static_cast<DWORD>(ec.value());
        }
        if (extractedStatus.type() != installedStatus.type()) {
            YW_LOG_WARN << "File types do not match [" << static_cast<int>(extractedStatus.type())
                        << "] vs. [" << static_cast<int>(installedStatus.type()) << "]";
            return kInstalledFileDiffers;
        }
        const std::uintmax_t extractedSize = fs::file_size(extracted, ec);
        if (ec) {
            YW_LOG_WARN << "Cannot check file size on [" << extracted.string()
                        << "]; ec=" << ec.value();
            return static_cast<DWORD>(ec.value());
        }
        const std::uintmax_t installedSize = fs::file_size(installed, ec);
        if (ec) {
            YW_LOG_WARN << "Cannot check file size on [" << installed.string()
                        << "]; ec=" << ec.value();
            return static_cast<DWORD>(ec.value());
        }
        if (extractedSize != installedSize) {
            YW_LOG_WARN << "File sizes do not match [" << extractedSize << "] vs. ["
                        << installedSize << "]";
            return kInstalledFileDiffers;
        }
    }
    return 0;
}

DWORD installer::runExePackage(const evaluationcontext& context, const utf_string& program,
                               const utf_string& commandLine, packageitem& package,
                               const ActionRule& rule) {
    return runExePackageInternal(context, program, commandLine, rule.executeShouldWait, package,
                                 rule);
}

DWORD installer::runExePackageInternal(const evaluationcontext& context, const utf_string& program,
                                       const utf_string& commandLine, bool wait,
                                       packageitem& package, const ActionRule& rule) {
    YW_LOG_INFO << "path [" << program << "], command line [" << commandLine << "], wait flag ["
                << (wait ? 1 : 0) << "]";
    se_exception_initializer guard;
    DWORD result = 0;
    try {
        utf_string staging;
        {
            std::lock_guard<std::recursive_mutex> lock(context.listener.directoryLock);
            staging = context.listener.stagingDirectory;
        }
        utf_string arguments = commandLine;
        const std::size_t at = arguments.find("%CD%");
        if (at != utf_string::npos) {
            arguments.replace(at, 4, QuotedWord(staging));
            YW_LOG_INFO << "expanded module path variable with: " << staging;
        }
        const ywCore::event_handle_t stop = context.listener.GetShutdownEvent();
        if (stop && ywCore::WaitForSingleEvent(stop, 0) == 0) {
            YW_LOG_WARN << "not starting [" << program << "]: the plug-in is stopping";
            return kProgramStopped;
        }
        YW_LOG_INFO << "CreateProcess called with exepath [" << program << "] args [" << arguments
                    << "]";
        // A waited program leads a group of its own, which a stop ends whole.
        const ywnetsys::ExecProcInfo_ptr_t child =
            ywnetsys::Create_Process(program, arguments, staging.c_str(), nullptr, false, wait);
        YW_LOG_INFO << "CreateProcess succeeded, PID [" << child->GetPid() << "], exepath ["
                    << program << "] args [" << arguments << "]).";
        if (!wait) {
            YW_LOG_INFO << "running in non-wait mode and will return immediately.";
            return 0;
        }
        const ywnetsys::ChildWait waited = ywnetsys::WaitForExitOrStop(
            *child, WaitMilliseconds(rule.executeWaitTimeInSeconds), stop);
        if (waited == ywnetsys::ChildWait::Stopped) {
            result = kProgramStopped;
            YW_LOG_ERROR << "the plug-in is stopping: [" << package.displayName << "], PID ["
                         << child->GetPid() << "] was ended and is considered failed";
        } else if (waited == ywnetsys::ChildWait::Ended) {
            const ywnetsys::ExecProcInfo::exit_code_t exit = child->GetExitCode();
            if (exit.first == ywnetsys::ExecProcInfo::kStateEnded) {
                result = static_cast<DWORD>(exit.second);
                if (result == 0) {
                    YW_LOG_INFO << "GetExitCodeProcess() indicates process exit code was ("
                                << exit.second << ") for [" << package.displayName << "], PID ["
                                << child->GetPid() << "]";
                } else {
                    YW_LOG_WARN << "GetExitCodeProcess() indicates process exit code was ("
                                << exit.second << ") for [" << package.displayName << "], PID ["
                                << child->GetPid() << "]";
                }
            } else {
                result = static_cast<DWORD>(errno);
                YW_LOG_ERROR << "GetExitCodeProcess() failed with error code [" << result
                             << "], PID [" << child->GetPid() << "]";
            }
        } else {
            YW_LOG_INFO << "WaitForSingleObject() indicates a WAIT_TIMEOUT occurred for: "
                        << package.displayName;
            result = kProgramTimedOut;
            if (rule.executeShouldDetectOnTimeout) {
                YW_LOG_INFO << "will perform additional detection after timeout for: "
                            << package.displayName;
                MessageTransaction detectionTransaction;
                detectionTransaction.listener = &context.listener;
                const AmsDetectionRequest detection(detectionTransaction);
                if (detection.detectPrerequisite(package).code == result_info_t::satisfied) {
                    YW_LOG_INFO << "performed additional detection after timeout for ["
                                << package.displayName << "], PID [" << child->GetPid()
                                << "] and the detection indicates it is installed.";
                    result = 0;
                } else {
                    YW_LOG_ERROR << "performed additional detection after timeout for ["
                                 << package.displayName << "], PID [" << child->GetPid()
                                 << "] and the detection indicates it is NOT installed";
                }
            } else {
                YW_LOG_ERROR << "WAIT_TIMEOUT occurred for [" << package.displayName << "], PID ["
                             << child->GetPid() << "] and will consider install failed";
            }
            if (rule.executeTerminateOnTimeout) {
                child->KillWait(kTerminateCloseWaitMs, kTerminateExitWaitMs);
            }
        }
        if (result == 0) {
            YW_LOG_INFO << "completed with process exit code [0x" << Hex(result) << "] for ["
                        << package.displayName << "]";
        } else {
            YW_LOG_WARN << "completed with process exit code [0x" << Hex(result) << "] for ["
                        << package.displayName << "]";
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        // An exception without a code of its own gives 0xFFFFFFFF, the
        // value the result codes of package programs use for it.
        const DWORD caught = guard.GetErrorCode(0);
        const DWORD code = caught == DWORD_ALL_BITS ? DWORD{0xFFFFFFFF} : caught;
        YW_LOG_ERROR << "failed. Error: 0x" << Hex(code);
        return code;
    }
    return result;
}

DWORD installer::makePrivilegedExecutable(const utf_string& file) {
    YW_LOG_INFO << "Setting privileged for [" << file << "]";
    ywCore::EffectiveUIDChanger changer(ywCore::ProcessPrivileges::instance()->GetRealUid(), 0,
                                        true);
    changer.elevate();
    // The descriptor pins the file: a link never lends its target the mode,
    // and a swap after the check changes nothing.
    const Descriptor program(
        ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (program.get() < 0 && errno != ELOOP) {
        const int error = errno;
        YW_LOG_ERROR << "Setting owner to " << 0 << " failed, ret=-1; errno=" << error;
        return static_cast<DWORD>(error);
    }
    struct stat status {};
    if (program.get() < 0 || ::fstat(program.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        YW_LOG_ERROR << "file [" << file << "] is not a regular file";
        return kNotARegularFile;
    }
    int ret = ::fchown(program.get(), 0, static_cast<gid_t>(-1));
    if (ret != 0) {
        const int error = errno;
        YW_LOG_ERROR << "Setting owner to " << 0 << " failed, ret=" << ret << "; errno=" << error;
        return static_cast<DWORD>(error);
    }
    ret = ::fstat(program.get(), &status);
    if (ret != 0) {
        const int error = errno;
        YW_LOG_ERROR << "Failed to read current permissions, ret=" << ret << "; errno=" << error;
        return static_cast<DWORD>(error);
    }
    const mode_t mode = ((status.st_mode & 07777) | kPrivilegedBits) & ~kForeignWrite;
    ret = ::fchmod(program.get(), mode);
    if (ret != 0) {
        const int error = errno;
        YW_LOG_ERROR << "Setting SetUID failed, ret=" << ret << "; errno=" << error;
        return static_cast<DWORD>(error);
    }
    return 0;
}

DWORD installer::makePluginExecutablePrivileged(const utf_string& pluginsDirectory,
                                                const packageitem& package) {
    if (!boost::algorithm::iequals(package.processType, "exe") ||
        !boost::algorithm::iequals(package.runType, "privileged")) {
        return 0;
    }
    return makePrivilegedExecutable(
        (fs::path(pluginsDirectory) / package.path / package.fileName).string());
}

ActionRule installer::getFirstApplicableActionRule(const evaluationcontext& context,
                                                   const packageitem& package) {
    const std::vector<ActionRule> rules = package.getApplicableActionRules(context);
    if (rules.empty()) {
        YW_LOG_ERROR << "unable to execute the exe package as there are no applicable action "
                        "rules.";
        throw ywException(kNoApplicableActionRule,
                          "Unable to execute the exe package as there are no applicable action "
                          "rules.");
    }
    return rules.front();
}

}  // namespace ywPluginManager
