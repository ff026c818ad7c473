#include "Provision.Client.Lib/install/InstallWork.h"

#include <sys/stat.h>
#include <time.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/config/ConfigSecrets.h"
#include "AsyncRpcCommon/config/ParamMapUtility.h"
#include "AsyncRpcCommon/service/AgentService.h"
#include "Provision.Client.Lib/base/ConfigParser.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/base/ExecutionMode.h"
#include "Provision.Client.Lib/install/AgentConfigTemplate.h"
#include "Provision.Client.Lib/install/LinuxServiceManager.h"
#include "Provision.Client.Lib/install/PackageManager.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/ReplaceFile.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/process/ProcessPrivileges.h"
#include "core/settings/XmlParameters.h"
#include "core/settings/fileutils.h"

namespace ProvisionClientLib {

namespace fs = boost::filesystem;

namespace {

constexpr const char* kAgentConfigFileName = "zviagent.cfg";
constexpr int kTargetDirectoryRounds = 5;
// The result when a folder that must exist does not.
constexpr HRESULT kNotFound = 2;
// The result when a path names something that must never be removed.
constexpr HRESULT kInvalidArgument = 22;
constexpr const char* kAgentPackageName = "zviagent";
constexpr const char* kUpdateServiceName = "ruzazerez.update";
constexpr const char* kUpdateServiceFolder = ".update.service";
constexpr const char* kConfigExtension = ".cfg";
constexpr const char* kSavedConfigExtension = ".cfgsave";
constexpr const char* kInstallIniFileName = "installhelper.support.ini";
constexpr const char* kSharedLibraryFolder = "lib";
constexpr const char* kUpdaterSection = "executer";
// The code of a configuration or service that cannot be set up.
constexpr DWORD kSetupFailed = 6;

// The FIPS provider's module and configuration: copied for the updater when
// the agent has them, and absent on every machine without a FIPS provider,
// where the updater runs without them ("FipsMode" false in its copied
// configuration).
bool IsFipsFile(const utf_string& name) {
    return boost::algorithm::iequals(name, "fips.so") ||
           boost::algorithm::iequals(name, "fips.cnf");
}

utf_string Hex(DWORD code) {
    std::ostringstream text;
    text << std::hex << code;
    return text.str();
}

// White space first, then double quotes, from both ends.
utf_string CleanText(const utf_string& path) {
    utf_string text = boost::algorithm::trim_copy_if(
        path, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
    boost::algorithm::trim_if(text, [](char c) { return c == '"'; });
    return text;
}

// "zviagent_path", else the running program.
fs::path AgentProgramPath() {
    utf_string program = zv::GetEnvironmentVariable("zviagent_path");
    if (program.empty()) program = zv::directories::GetProgramPath();
    return fs::path(program);
}

// A target path must name something: a folder, or a file whose folder is
// meant. One that names nothing is refused, so that copies never land in the
// parent of a folder that was not made.
bool TargetExists(const utf_string& targetPath) {
    const utf_string target = CleanText(targetPath);
    boost::system::error_code ec;
    if (!target.empty() && fs::exists(fs::status(target, ec))) return true;
    YW_LOG_ERROR << "target directory [" << target << "] does not exist";
    return false;
}

const void* Pointer(const utf_string* p) {
    return static_cast<const void*>(p);
}

// The outcome of removing one of the agent's folders.
HRESULT LogDeletion(HRESULT result) {
    if (result == 0) {
        YW_LOG_INFO << "succeeded";
    } else {
        YW_LOG_ERROR << "failed, error code [0x" << Hex(static_cast<DWORD>(result)) << "] - "
                     << ywCore::GetErrorMessage(static_cast<DWORD>(result));
    }
    return result;
}

// Stops an installed service before its folder goes; a service that gives
// no executable path is noted and the removal goes on.
void StopInstalledService(const utf_string& serviceName,
                          const std::function<HRESULT(utf_string*)>& stop) {
    if (!InstallWork::IsServiceInstalled(serviceName)) return;
    utf_string svcPath;
    stop(&svcPath);
    if (svcPath.empty()) YW_LOG_ERROR << "service [" << serviceName << "] was not found.";
}

// Copies a file over one that a running process may have mapped: an earlier
// updater that did not stop keeps its folder, and clearing it leaves the
// "lib" folder below it as it was. The copy is written beside the file and
// renamed over it, so that a process keeps the file it loaded and a link
// in the file's place is replaced, never written through.
void ReplaceFile(const fs::path& from, const fs::path& to) {
    struct stat source {};
    if (::stat(from.c_str(), &source) != 0) {
        throw w32_exception("cannot read [" + from.string() + "]", static_cast<DWORD>(errno));
    }
    utf_string error;
    const DWORD code = ywCore::ReplaceFileWith(
        to.string(), source.st_mode & 07777,
        [&from](const utf_string& temporaryPath) -> DWORD {
            try {
                ywCore::Copy_File(from.string().c_str(), temporaryPath.c_str(), false, nullptr);
            } catch (const w32_exception& e) {
                return e.GetErrorCode() != 0 ? e.GetErrorCode() : 5;
            }
            return 0;
        },
        error);
    if (code != 0) {
        throw w32_exception("cannot copy [" + from.string() + "] to [" + to.string() + "]" +
                                (error.empty() ? "" : ": " + error),
                            code);
    }
}

// The program's own shared libraries ("lib" beside it, where its run path
// finds them): the updater's copy loads its copies, never the files the
// update it runs replaces. Returns how many were copied; a program built
// without them has no such folder.
std::size_t CopySharedLibraries(const fs::path& source, const fs::path& target) {
    const fs::path libraries = source / kSharedLibraryFolder;
    boost::system::error_code ec;
    if (!fs::is_directory(fs::symlink_status(libraries, ec))) return 0;
    const fs::path copies = target / kSharedLibraryFolder;
    fs::create_directories(copies);
    std::size_t count = 0;
    for (fs::directory_iterator it(libraries), end; it != end; ++it) {
        if (!fs::is_regular_file(it->symlink_status())) continue;
        const fs::path copy = copies / it->path().filename();
        YW_LOG_INFO << "from [" << it->path().string() << "] to [" << copy.string() << "]";
        ReplaceFile(it->path(), copy);
        ++count;
    }
    return count;
}

}  // namespace

utf_string InstallWork::GetAgentServiceName(utf_string* path) {
    return ywAsyncRpcCommon::AgentService::GetAgentServiceName(path);
}

bool InstallWork::IsNotTemplatePath(const fs::path& /*sourceExtension*/,
                                    const fs::path& targetPath) {
    return !boost::algorithm::icontains(targetPath.string(), ".template");
}

utf_string InstallWork::GetUpdateServiceDirectory() {
    const utf_string result = AgentProgramPath().parent_path().string() + "/.update.service";
    YW_LOG_INFO << "returns path [" << result << "]";
    return result;
}

fs::path InstallWork::GetCleanPath(const utf_string& path) {
    YW_LOG_VERBOSE << "path [" << path << "]";
    const utf_string text = CleanText(path);
    YW_LOG_VERBOSE << "clean path [" << text << "]";
    const fs::path result =
        fs::is_directory(fs::path(text)) ? fs::path(text) : fs::path(text).parent_path();
    YW_LOG_VERBOSE << "returning path [" << result.string() << "]";
    return result;
}

utf_string InstallWork::GetAgentConfigName() {
    utf_string result;
    if (!GetAgentServiceName(nullptr).empty()) {
        // Beside the agent program, whatever the current directory is.
        result = (AgentProgramPath().parent_path() / kAgentConfigFileName).string();
    }
    YW_LOG_INFO << "config path [" << result << "]";
    return result;
}

InstallWork::NameSet_t InstallWork::GetAgentUpdateServiceFiles(bool excludeConfig) {
    NameSet_t names{"zviagent", "fips.so", "fips.cnf"};
    if (!excludeConfig) names.insert(kAgentConfigFileName);
    return names;
}

HRESULT InstallWork::CopyConfigs(const utf_string& sourcePath, const utf_string& targetPath,
                                 const utf_string& sourceExtension,
                                 const utf_string& targetExtension, const pred_func_t& pred) {
    YW_LOG_VERBOSE << "source path [" << sourcePath << "], target path [" << targetPath
                   << "], source extension [" << sourceExtension << "], target extension ["
                   << targetExtension << "]";
    if (!TargetExists(targetPath)) return kNotFound;
    se_exception_initializer guard;
    std::size_t count = 0;
    try {
        const fs::path source = GetCleanPath(sourcePath);
        const fs::path target = GetCleanPath(targetPath);
        YW_LOG_VERBOSE << "source [" << source.string() << "], target [" << target.string() << "]";
        for (fs::directory_iterator it(source), end; it != end; ++it) {
            const fs::path entry = it->path();
            YW_LOG_VERBOSE << "entry [" << entry.string() << "]";
            if (fs::is_directory(it->status())) continue;
            if (!boost::algorithm::iequals(entry.extension().string(), sourceExtension)) continue;
            fs::path copy = target / entry.filename();
            copy.replace_extension(targetExtension);
            if (pred && !pred(entry.extension(), copy)) {
                YW_LOG_INFO << "predicate: no copy from [" << entry.string() << "] to ["
                            << copy.string() << "]";
                continue;
            }
            YW_LOG_INFO << "copy from [" << entry.string() << "] to [" << copy.string() << "]";
            ywCore::Copy_File(entry.string().c_str(), copy.string().c_str(), false, nullptr);
            ++count;
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        const DWORD code = guard.GetErrorCode(0);
        YW_LOG_ERROR << "failed to copy from [" << sourcePath << "] to [" << targetPath
                     << "], error code [0x" << Hex(code) << "] - " << guard.GetErrorText();
        return static_cast<HRESULT>(code);
    }
    const HRESULT result = count == 0 ? kNotFound : 0;
    YW_LOG_INFO << "[" << count << "] config files were copied to [" << targetPath
                << "], returns error code [" << result << "]";
    return result;
}

HRESULT InstallWork::CopyAgentUpdateServiceFiles(const utf_string& sourcePath,
                                                 const utf_string& targetPath) {
    YW_LOG_VERBOSE << "source path [" << sourcePath << "], target path [" << targetPath << "]";
    if (!TargetExists(targetPath)) return kNotFound;
    se_exception_initializer guard;
    std::size_t count = 0;
    const NameSet_t names = GetAgentUpdateServiceFiles(false);
    NameSet_t copied;
    try {
        const fs::path source = GetCleanPath(sourcePath);
        const fs::path target = GetCleanPath(targetPath);
        YW_LOG_VERBOSE << "source [" << source.string() << "], target [" << target.string() << "]";
        for (fs::directory_iterator it(source), end; it != end; ++it) {
            if (fs::is_directory(it->status())) continue;
            const fs::path name = it->path().filename();
            if (names.count(name.string()) == 0) continue;
            ++count;
            copied.insert(name.string());
            const fs::path copy = target / name;
            YW_LOG_INFO << "from [" << it->path().string() << "] to [" << copy.string() << "]";
            ywCore::Copy_File(it->path().string().c_str(), copy.string().c_str(), false, nullptr);
        }
        count += CopySharedLibraries(source, target);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        const DWORD code = guard.GetErrorCode(0);
        YW_LOG_ERROR << "failed to copy from [" << sourcePath << "] to [" << targetPath
                     << "], error code [0x" << Hex(code) << "] - " << guard.GetErrorText();
        return static_cast<HRESULT>(code);
    }
    bool missing = false;
    for (const utf_string& name : names) {
        if (copied.count(name) != 0) continue;
        if (IsFipsFile(name)) {
            YW_LOG_INFO << "[" << name << "] is not in [" << sourcePath
                        << "]: the Agent Updater runs without it";
        } else {
            YW_LOG_ERROR << "[" << name << "] is not in [" << sourcePath << "]";
            missing = true;
        }
    }
    if (missing) {
        YW_LOG_WARN << "[" << count << "] Agent Updater files were copied to [" << targetPath
                    << "], returns error code [" << kNotFound << "]";
        return kNotFound;
    }
    YW_LOG_INFO << "[" << count << "] Agent Updater files were copied to [" << targetPath
                << "], returns error code [" << 0 << "]";
    return 0;
}

HRESULT InstallWork::SaveInitFile(const utf_string& targetPath, const utf_string& iniFileName,
                                  const utf_string& agentPath, const utf_string& configExtension) {
    YW_LOG_VERBOSE << "target path [" << targetPath << "], ini file name [" << iniFileName
                   << "], agent path [" << agentPath << "], config extension [" << configExtension
                   << "]";
    if (!TargetExists(targetPath)) return kNotFound;
    se_exception_initializer guard;
    try {
        const fs::path target = GetCleanPath(targetPath);
        YW_LOG_VERBOSE << "ready target path [" << target.string() << "]";
        const fs::path iniPath = target / iniFileName;
        YW_LOG_VERBOSE << "ini file path [" << iniPath.string() << "]";
        std::ofstream out(iniPath.string(), std::ios::binary | std::ios::trunc);
        if (!out) throw w32_exception("Failed to open file stream", 6);

        const utf_string clean = CleanText(agentPath);
        YW_LOG_VERBOSE << "clean path [" << clean << "]";
        const utf_string installRoot = fs::path(clean).parent_path().parent_path().string();
        const utf_string configPath = clean + configExtension;
        YW_LOG_VERBOSE << "config path [" << configPath << "]";

        utf_string host;
        utf_string port;
        ConfigParser config(configPath);
        if (config.LoadConfig()) {
            if (const auto* node = config.Document().FindChild("configuration.target")) {
                ywAsyncRpcCommon::param_map_t section;
                for (const auto& child : *node) {
                    if (ywCore::xml::IsElementName(child.first)) {
                        section[child.first] = child.second.data();
                    }
                }
                std::vector<utf_string> hosts;
                std::vector<utf_string> ports;
                ywAsyncRpcCommon::param_map_utility::GetValueList(section, "host", hosts);
                ywAsyncRpcCommon::param_map_utility::GetValueList(section, "port", ports);
                if (!hosts.empty()) host = hosts.front();
                if (!ports.empty()) port = ports.front();
            }
        }
        YW_LOG_VERBOSE << "install path [" << installRoot << "], target [" << host << "], port ["
                       << port << "]";
        out << "[agent]\r\n"
            << "path=" << installRoot << "\r\n"
            << "target=" << host << "\r\n"
            << "port=" << port << "\r\n";
        out.close();
        if (!out) throw w32_exception("Failed to write file stream", 6);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        const DWORD code = guard.GetErrorCode(0);
        YW_LOG_ERROR << "failed to create INI file [" << iniFileName << "], path [" << targetPath
                     << "], error code [0x" << Hex(code) << "] - " << guard.GetErrorText();
        return static_cast<HRESULT>(code);
    }
    YW_LOG_INFO << "created INI file [" << iniFileName << "], path [" << targetPath
                << "], returns error code [" << 0 << "]";
    return 0;
}

HRESULT InstallWork::ResetReadonlyFlagRecursively(const fs::path& path) {
    YW_LOG_INFO << "started for [" << path.string() << "]";
    se_exception_initializer guard;
    try {
        // The walk does not descend through links, and links are skipped:
        // only what really lies below `path` is opened up, to its owner only,
        // so a failed removal never leaves a tree that others may write. A
        // link at `path` itself would be walked like the folder it names.
        if (fs::is_symlink(fs::symlink_status(path))) {
            YW_LOG_WARN << "not walking [" << path.string() << "], it is a symbolic link";
        } else {
            for (fs::recursive_directory_iterator it(path), end; it != end; ++it) {
                const fs::file_status status = it->symlink_status();
                if (fs::is_directory(status)) {
                    YW_LOG_VERBOSE << "processing [" << it->path().string() << "]";
                    fs::permissions(it->path(), fs::add_perms | fs::owner_all);
                } else if (fs::is_regular_file(status)) {
                    YW_LOG_VERBOSE << "processing [" << it->path().string() << "]";
                    fs::permissions(it->path(), fs::add_perms | fs::owner_write);
                }
            }
        }
    }
    YW_GUARD_CATCH(guard)
    const DWORD code = guard.GetErrorCode(0);
    if (guard.size() != 0) YW_LOG_ERROR << "failed for [" << path.string() << "]";
    YW_LOG_INFO << "error code [0x" << Hex(code) << "]";
    return static_cast<HRESULT>(code);
}

HRESULT InstallWork::DeleteFiles(const fs::path& path, bool directoryItself) {
    YW_LOG_VERBOSE << "called with path [" << path.string() << "], directory itself flag ["
                   << directoryItself << "]";
    se_exception_initializer guard;
    try {
        if (path.empty()) return 0;
        // Nothing here follows a link: a link at `path` or in it is an entry
        // of its own, and what it points at is never touched.
        const fs::file_status status = fs::symlink_status(path);
        if (!fs::exists(status)) return 0;
        if (directoryItself) {
            YW_LOG_VERBOSE << "removing all from [" << path.string() << "]";
            fs::remove_all(path);
        } else if (fs::is_directory(status)) {
            YW_LOG_VERBOSE << "removing files from [" << path.string() << "]";
            for (fs::directory_iterator it(path), end; it != end; ++it) {
                const fs::file_status entry = it->symlink_status();
                if (!fs::is_regular_file(entry) && !fs::is_symlink(entry)) continue;
                se_exception_initializer fileGuard;
                try {
                    YW_LOG_VERBOSE << "removing file [" << it->path().string() << "]";
                    const DWORD rc =
                        ywCore::ResetAttributesAndDeleteFile(it->path().string().c_str(), true);
                    if (rc != 0) throw w32_exception("failed to delete file", rc);
                }
                YW_GUARD_CATCH(fileGuard)
            }
        }
    }
    YW_GUARD_CATCH(guard)
    return static_cast<HRESULT>(guard.GetErrorCode(0));
}

HRESULT InstallWork::HandleServiceTargetDirectory(const fs::path& path, bool createDirectory,
                                                  ywCore::event_handle_t stopEvent) {
    YW_LOG_VERBOSE << "called with path [" << path.string() << "], create directory flag ["
                   << createDirectory << "]";
    HRESULT result = DeleteFiles(path, false);
    for (int round = 0; round < kTargetDirectoryRounds; ++round) {
        YW_LOG_VERBOSE << "creating directory with path [" << path.string() << "], iteration ["
                       << round << "] of [" << kTargetDirectoryRounds << "]";
        boost::system::error_code ec;
        fs::create_directories(path, ec);
        if (ec) {
            result = ec.value();
            break;
        }
        if (!stopEvent) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        const DWORD outcome = ywCore::WaitForSingleEvent(stopEvent, 1000);
        if (outcome == WAIT_TIMEOUT) continue;
        YW_LOG_VERBOSE << "WaitForSingleObject failed with error [" << outcome << "], path ["
                       << path.string() << "]";
        break;
    }
    return result;
}

HRESULT InstallWork::TouchFile(const utf_string& file) {
    se_exception_initializer guard;
    try {
        if (!fs::exists(fs::path(file))) return 0;
        YW_LOG_VERBOSE << "file [" << file << "] exists, updating its modification date";
        const std::time_t old = fs::last_write_time(file);
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec < old) YW_LOG_VERBOSE << "updating modification date to the past";
        boost::system::error_code ec;
        fs::last_write_time(file, now.tv_sec, ec);
        if (ec) {
            YW_LOG_ERROR << "error while executing [" << ec.message() << "]";
        } else {
            YW_LOG_VERBOSE << "modification date was [" << old << "], now ["
                           << fs::last_write_time(file) << "]";
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        const DWORD code = guard.GetErrorCode(0);
        YW_LOG_ERROR << "failed, error code [0x" << Hex(code) << "] - " << guard.GetErrorText();
        return static_cast<HRESULT>(code);
    }
    return 0;
}

HRESULT InstallWork::TouchAgentConfig(const utf_string& directory) {
    return TouchFile((fs::path(directory) / kAgentConfigFileName).string());
}

InstallWork::NameSet_t InstallWork::GetConfigTargetDeviceIds(const utf_string& configPath) {
    NameSet_t ids;
    se_exception_initializer guard;
    try {
        ConfigParser config(configPath);
        if (!config.LoadConfig()) return ids;
        bool found = false;
        const ConnectionsList_t targets =
            ConnectionsList_t::ConfigTargets(config.Document(), "configuration", found);
        for (const auto& target : targets) {
            if (!target.deviceID.empty()) ids.insert(target.deviceID);
        }
    }
    YW_GUARD_CATCH(guard)
    return ids;
}

InstallWork::NameSet_t InstallWork::GetAgentConfigTargetDeviceIds() {
    return GetConfigTargetDeviceIds(GetAgentConfigName());
}

// ---- services and the agent package

HRESULT InstallWork::HandleStartService(const utf_string& serviceName, utf_string* pSvcPath) {
    YW_LOG_VERBOSE << "called, serviceName [" << serviceName << "], pSvcPath [" << Pointer(pSvcPath)
                   << "]";
    se_exception_initializer guard;
    try {
        const LinuxServiceManager* manager = LinuxServiceManager::instance();
        const DWORD result = manager->StartService(serviceName);
        if (result == 0 && pSvcPath != nullptr) {
            *pSvcPath = manager->GetServiceExecutable(serviceName);
        }
        return static_cast<HRESULT>(result);
    }
    YW_GUARD_CATCH(guard)
    const DWORD code = guard.GetErrorCode(0);
    YW_LOG_ERROR << "failed to open service [" << serviceName << "], error code [0x" << Hex(code)
                 << "] - " << guard.GetErrorText();
    return static_cast<HRESULT>(code);
}

HRESULT InstallWork::HandleStopService(const utf_string& serviceName, utf_string* pSvcPath,
                                       bool detach) {
    YW_LOG_VERBOSE << "called, serviceName [" << serviceName << "], pSvcPath [" << Pointer(pSvcPath)
                   << "], detach [" << detach << "]";
    se_exception_initializer guard;
    try {
        const LinuxServiceManager* manager = LinuxServiceManager::instance();
        if (!manager->IsServiceRunning(serviceName)) return 0;
        // Read while the process still exists: callers learn from it where
        // the stopped service lives.
        const utf_string exe = manager->GetServiceExecutable(serviceName);
        if (!exe.empty() && pSvcPath != nullptr) *pSvcPath = exe;
        return static_cast<HRESULT>(manager->StopService(serviceName, detach));
    }
    YW_GUARD_CATCH(guard)
    const DWORD code = guard.GetErrorCode(0);
    YW_LOG_ERROR << "failed to open service [" << serviceName << "], error code [0x" << Hex(code)
                 << "] - " << guard.GetErrorText();
    return static_cast<HRESULT>(code);
}

HRESULT InstallWork::HandleDeleteService(const utf_string& serviceName, utf_string* pSvcPath,
                                         bool StopFirst) {
    YW_LOG_VERBOSE << "called, serviceName [" << serviceName << "], pSvcPath [" << Pointer(pSvcPath)
                   << "], StopFirst [" << StopFirst << "]";
    se_exception_initializer guard;
    try {
        // Not stopping first runs the script detached: the update service
        // uses this to stop and disable itself.
        const DWORD result =
            LinuxServiceManager::instance()->StopAndDisableService(serviceName, !StopFirst);
        YW_LOG_VERBOSE << "service stopped and disabled [" << (result == 0 ? "true" : "false")
                       << "]";
        return static_cast<HRESULT>(result);
    }
    YW_GUARD_CATCH(guard)
    const DWORD code = guard.GetErrorCode(0);
    YW_LOG_ERROR << "failed to disable service [" << serviceName << "], error code [0x" << Hex(code)
                 << "] - " << guard.GetErrorText();
    return static_cast<HRESULT>(code);
}

bool InstallWork::IsServiceInstalled(const utf_string& serviceName) {
    se_exception_initializer guard;
    try {
        return LinuxServiceManager::instance()->ServiceExists(serviceName);
    }
    YW_GUARD_CATCH(guard)
    return false;
}

HRESULT InstallWork::StartAgentService(utf_string* pSvcPath) {
    se_exception_initializer guard;
    try {
        return HandleStartService(GetAgentServiceName(), pSvcPath);
    }
    YW_GUARD_CATCH(guard)
    const DWORD code = guard.GetErrorCode(0);
    YW_LOG_ERROR << "failed, error code [0x" << Hex(code) << "] - " << guard.GetErrorText();
    return static_cast<HRESULT>(code);
}

HRESULT InstallWork::StopAgentService(utf_string* pSvcPath) {
    se_exception_initializer guard;
    try {
        return HandleStopService(GetAgentServiceName(), pSvcPath, false);
    }
    YW_GUARD_CATCH(guard)
    const DWORD code = guard.GetErrorCode(0);
    YW_LOG_ERROR << "failed, error code [0x" << Hex(code) << "] - " << guard.GetErrorText();
    return static_cast<HRESULT>(code);
}

utf_string InstallWork::HandleExistingService(const utf_string& serviceName) {
    YW_LOG_VERBOSE << "service name [" << serviceName << "]";
    utf_string svcPath;
    const HRESULT stopped = HandleStopService(serviceName, &svcPath, false);
    if (svcPath.empty()) return svcPath;
    // A process that is still running keeps its folder, and only an earlier
    // update service's own folder is ever removed: the path comes from a pid
    // file, and a wrong pid must not cost the folder of some other program.
    if (stopped != 0) {
        YW_LOG_WARN << "service [" << serviceName << "] did not stop, error code [0x"
                    << Hex(static_cast<DWORD>(stopped)) << "], nothing is removed";
        return svcPath;
    }
    se_exception_initializer guard;
    try {
        utf_string exe = svcPath;
        const std::size_t first = exe.find('"');
        if (first != utf_string::npos) {
            const std::size_t last = exe.rfind('"');
            exe = last == first ? exe.substr(first + 1) : exe.substr(first + 1, last - first - 1);
        }
        // Cutting at a double quote inside a folder name leaves a relative
        // path, which would name a folder below the current one instead.
        const fs::path dir = fs::path(exe).parent_path();
        if (!dir.is_absolute() || dir.filename() != kUpdateServiceFolder) {
            YW_LOG_WARN << "refusing to remove [" << dir.string()
                        << "], not an update-service directory";
            return svcPath;
        }
        YW_LOG_VERBOSE << "removing all from [" << dir.string() << "], based on service path ["
                       << svcPath << "]";
        const HRESULT removed = DeleteFiles(dir, true);
        if (removed != 0)
            throw w32_exception("failed to remove the update-service directory",
                                static_cast<DWORD>(removed));
    }
    YW_GUARD_CATCH(guard)
    return svcPath;
}

DWORD InstallWork::InstallAgentPackage(const utf_string& installerFile, const utf_string& distro) {
    // The file decides what root installs: it is checked before any tool
    // touches it, and a refusal is final.
    utf_string error;
    if (CheckAgentInstaller(installerFile, distro, error) != 0) return kInstallerRefused;
    const ISystemPackageManager_ptr_t manager = LinuxPackageManager::GetAgentPackageManager(distro);
    DWORD code = 0;
    if (manager->IsIstalled(kAgentPackageName, "")) {
        code = manager->Upgrade(installerFile, "");
        YW_LOG_VERBOSE << "agent upgrade code : " << code << "]";
    } else {
        code = manager->Install(installerFile, "");
        YW_LOG_VERBOSE << "installation of the agent code : " << code << "]";
    }
    return code;
}

DWORD InstallWork::UninstallAgentPackage(const utf_string& distro) {
    const DWORD code =
        LinuxPackageManager::GetAgentPackageManager(distro)->Uninstall(kAgentPackageName, "");
    YW_LOG_VERBOSE << "uninstallation code : " << code << "]";
    return code;
}

HRESULT InstallWork::DeleteAgentUpdateDirectory() {
    YW_LOG_INFO << "called";
    se_exception_initializer guard;
    HRESULT result = 0;
    try {
        StopInstalledService(kUpdateServiceName, [](utf_string* svcPath) {
            return HandleStopService(kUpdateServiceName, svcPath, false);
        });
        result = DeleteFiles(GetUpdateServiceDirectory(), true);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) result = static_cast<HRESULT>(guard.GetErrorCode(0));
    return LogDeletion(result);
}

HRESULT InstallWork::DeleteAgentAppDataDirectory() {
    YW_LOG_INFO << "called";
    se_exception_initializer guard;
    HRESULT result = 0;
    try {
        const fs::path appData = zv::directories::GetAppDataDirectory();
        ResetReadonlyFlagRecursively(appData);
        result = DeleteFiles(appData, true);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) result = static_cast<HRESULT>(guard.GetErrorCode(0));
    return LogDeletion(result);
}

HRESULT InstallWork::DeleteAgentInstallDirectory(const utf_string& installPath) {
    YW_LOG_INFO << "installPath[" << installPath << "]";
    // The permissions of everything below are opened up and all of it goes:
    // only an absolute path below the root is ever taken. Normalising leaves
    // a ".." that climbs above the root ("/.." is the root) in front.
    const fs::path path(installPath);
    const fs::path below = path.lexically_normal().relative_path();
    if (installPath.empty() || !path.is_absolute() || below.empty() || *below.begin() == "..") {
        YW_LOG_ERROR << "refusing to delete install directory [" << installPath << "]";
        return kInvalidArgument;
    }
    // What goes is the folder the checked text names: a trailing "/" or "."
    // after a link, or a ".." after one, would make the system resolve the
    // link and walk and remove the folder it points at.
    fs::path target = path.lexically_normal();
    if (target.filename() == ".") target = target.parent_path();
    se_exception_initializer guard;
    HRESULT result = 0;
    try {
        ResetReadonlyFlagRecursively(target);
        StopInstalledService(GetAgentServiceName(), &StopAgentService);
        result = DeleteFiles(target, true);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) result = static_cast<HRESULT>(guard.GetErrorCode(0));
    return LogDeletion(result);
}

// ---- the agent upgrade service

HRESULT InstallWork::CreateAgentUpgradeService(const utf_string& agentPath,
                                               const utf_string& installerPath,
                                               ywCore::event_handle_t stopEvent,
                                               utf_string& commandLine) {
    se_exception_initializer guard;
    HRESULT result = 0;
    try {
        YW_LOG_INFO << "agent path [" << agentPath << "], installer path [" << installerPath << "]";
        if (ywCore::ProcessPrivileges::instance()->GetEffectiveUid() != 0) {
            YW_LOG_WARN << "executing auto-upgrade as non-elevated user";
        }
        HandleExistingService(kUpdateServiceName);
        const utf_string updateDir = GetUpdateServiceDirectory();
        HandleServiceTargetDirectory(updateDir, true, stopEvent);
        // A package an earlier updater saved belongs to the version that ran
        // then; this updater saves the installed one afresh.
        DeleteFiles(fs::path(updateDir) / "rollback", true);

        HRESULT step = CopyConfigs(agentPath, updateDir, kConfigExtension, kSavedConfigExtension,
                                   &IsNotTemplatePath);
        if (step != 0) return step;
        step = SaveInitFile(updateDir, kInstallIniFileName, agentPath, kConfigExtension);
        if (step != 0) return step;
        step = CopyAgentUpdateServiceFiles(agentPath, updateDir);
        if (step != 0) return step;

        // The updater is the agent program itself: its copied configuration
        // tells it to upgrade, from which package and into which folder.
        const utf_string cfg = (fs::path(updateDir) / kAgentConfigFileName).string();
        ConfigParser parser(cfg);
        if (!parser.LoadConfig()) {
            const utf_string message = "Failed to process config file [" + cfg + "]";
            YW_LOG_ERROR << message;
            throw w32_exception(message, kSetupFailed);
        }
        ywAsyncRpcCommon::CMapXml document = parser.Document();
        document.SetValue(kUpdaterSection, "ExecutionMode",
                          ExecutionModeToString(kExecutionModeUpgrade));
        document.SetValue(kUpdaterSection, "InstallerPath", installerPath);
        document.SetValue(kUpdaterSection, "InstallPath", GetCleanPath(agentPath).string());
        se_exception_initializer saveGuard;
        try {
            utf_string error;
            if (!ywAsyncRpcCommon::SaveConfigFile(cfg, document, error)) {
                throw w32_exception(error, kSetupFailed);
            }
        }
        YW_GUARD_CATCH(saveGuard)
        if (saveGuard.size() != 0) {
            const utf_string message = "Failed to save config file [" + cfg + "], error [" +
                                       saveGuard.GetErrorText() + "]";
            YW_LOG_ERROR << message;
            throw w32_exception(message, kSetupFailed);
        }
        YW_LOG_INFO << "Saved Agent Update Service config file [" << cfg << "]";

        commandLine = "\"" +
                      (fs::path(updateDir) / AgentConfigTemplate::kAgentProgramName).string() +
                      "\"" + " /logFile";

        const LinuxServiceManager* manager = LinuxServiceManager::instance();
        if (!manager->ServiceExists(kUpdateServiceName)) {
            YW_LOG_ERROR << "Agent Update Service does not exist or is unaccessible.";
            throw w32_exception("Agent Update Service does not exist.", kSetupFailed);
        }
        YW_LOG_VERBOSE << "Agent Update Service is configured";
        if (manager->EnableService(kUpdateServiceName) != 0) {
            YW_LOG_ERROR << "Agent Update Service disabled!";
            throw w32_exception("Failed to enable Agent Update Service", kSetupFailed);
        }
        YW_LOG_VERBOSE << "Agent Update Service enabled!";
        result = static_cast<HRESULT>(manager->StartService(kUpdateServiceName));
        if (result != 0) {
            YW_LOG_ERROR << "Agent Update Service wasn't started!";
        } else {
            YW_LOG_VERBOSE << "Agent Update Service successfully started!";
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        const DWORD code = guard.GetErrorCode(0);
        YW_LOG_ERROR << "failed for executable name [" << agentPath << "], error code [0x"
                     << Hex(code) << "] - " << guard.GetErrorText();
        return static_cast<HRESULT>(code);
    }
    return result;
}

HRESULT InstallWork::HandleUpdatedAgentService(const utf_string& updaterPath,
                                               const utf_string& installPath) {
    YW_LOG_INFO << "updater path [" << updaterPath << "], install path [" << installPath << "]";
    se_exception_initializer guard;
    HRESULT result = 0;
    try {
        const utf_string service = GetAgentServiceName();
        utf_string agentPath;
        const HRESULT rc = HandleStopService(service, &agentPath, false);
        if (agentPath.empty()) {
            YW_LOG_WARN << "agentPath is empty. Setting to installPath [" << installPath << "]";
            agentPath = installPath;
        }
        if (rc != 0) {
            YW_LOG_ERROR << "service [" << service
                         << "] was not found. Not running or uninstalled?";
            result = kNotFound;
        } else {
            YW_LOG_VERBOSE << "copying saved config files from [" << updaterPath << "] to ["
                           << agentPath << "]";
            result = CopyConfigs(updaterPath, agentPath, kSavedConfigExtension, kConfigExtension,
                                 &IsNotTemplatePath);
            if (result == 0) {
                AgentConfigTemplate::Apply(agentPath);
                result = StartAgentService(nullptr);
            }
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) result = static_cast<HRESULT>(guard.GetErrorCode(0));
    if (result != 0) {
        YW_LOG_ERROR << "failed for updater [" << updaterPath << "], error code [0x"
                     << Hex(static_cast<DWORD>(result)) << "] - " << guard.GetErrorText();
    } else {
        YW_LOG_INFO << "succeeded for [" << updaterPath << "], target install path [" << installPath
                    << "]";
    }
    return result;
}

}  // namespace ProvisionClientLib
