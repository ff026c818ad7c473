#include "core/host/directories.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zv {

namespace directories {

namespace {

constexpr const char* kUpdateServiceDirectoryName = ".update.service";
constexpr const char* kAppDataName = "appdata";
constexpr const char* kLogsName = "Logs";
constexpr const char* kTempName = "tmp";

utf_string Join(const utf_string& path, const utf_string& name) {
    if (path.empty() || path.back() == '/') return path + name;
    return path + '/' + name;
}

utf_string ParentOf(const utf_string& path) {
    return boost::filesystem::path(path).parent_path().string();
}

// Reads a link into a zero-filled buffer of 4096 bytes; a longer target is
// cut to 4095 bytes. False (errno set) when the link cannot be read.
bool ReadLink(const char* link, utf_string& target) {
    std::vector<char> buffer(4096, '\0');
    const ssize_t length = ::readlink(link, buffer.data(), buffer.size() - 1);
    if (length < 0) return false;
    target.assign(buffer.data(), static_cast<std::size_t>(length));
    return true;
}

utf_string ReadProgramPath() {
    utf_string path;
    if (ReadLink("/proc/self/exe", path)) return path;
    const utf_string by_pid = "/proc/" + std::to_string(::getpid()) + "/exe";
    if (ReadLink(by_pid.c_str(), path)) return path;
    throw error_code_exception("Unable to get the path of this binary.",
                               std::error_code(errno, std::system_category()));
}

// The starting folder as recorded: written before threads start, read
// after.
struct StartingDirectory {
    bool recorded = false;
    utf_string path;  // empty: it could not be read
};

StartingDirectory& Starting() {
    static StartingDirectory starting;
    return starting;
}

// Function-local statics: computed once, concurrent first callers wait, and
// a first computation that throws stores nothing.
const utf_string& StoredProgramPath() {
    static const utf_string path = ReadProgramPath();
    return path;
}

utf_string ComputeAppDataDirectory() {
    utf_string value;
    if (!IsUpdateService() && TryGetEnvironmentVariable(kAppDataEnvironmentVariable, value)) {
        return value;
    }
    return GetDefaultAppDataDirectory();
}

const utf_string& StoredAppDataDirectory() {
    static const utf_string path = ComputeAppDataDirectory();
    return path;
}

utf_string ComputeAgentLogsDirectory() {
    if (IsUpdateService()) {
        return Join(Join(ParentOf(GetProgramDataRoot()), kAppDataName), kLogsName);
    }
    return Join(GetAppDataDirectory(), kLogsName);
}

const utf_string& StoredAgentLogsDirectory() {
    static const utf_string path = ComputeAgentLogsDirectory();
    return path;
}

utf_string ComputeUpdateServiceLogsDirectory() {
    if (IsUpdateService()) return Join(GetDefaultAppDataDirectory(), kLogsName);
    const utf_string service = Join(ParentOf(GetAppDataDirectory()), kUpdateServiceDirectoryName);
    return Join(Join(service, kAppDataName), kLogsName);
}

const utf_string& StoredUpdateServiceLogsDirectory() {
    static const utf_string path = ComputeUpdateServiceLogsDirectory();
    return path;
}

}  // namespace

utf_string GetProgramPath() {
    return StoredProgramPath();
}

utf_string GetProgramDirectory() {
    return ParentOf(StoredProgramPath());
}

utf_string GetProgramDataRoot() {
    utf_string root = GetProgramDirectory();
    if (root.empty()) throw exception("Failed to resolve program data root path!");
    return root;
}

utf_string GetDefaultAppDataDirectory() {
    return Join(GetProgramDataRoot(), kAppDataName);
}

utf_string GetAppDataDirectory() {
    return StoredAppDataDirectory();
}

utf_string GetTempDirectory() {
    return Join(GetAppDataDirectory(), kTempName);
}

utf_string GetAgentLogsDirectory() {
    return StoredAgentLogsDirectory();
}

utf_string GetUpdateServiceLogsDirectory() {
    return StoredUpdateServiceLogsDirectory();
}

utf_string GetLogsDirectory() {
    return IsUpdateService() ? GetUpdateServiceLogsDirectory() : GetAgentLogsDirectory();
}

bool IsUpdateService() {
    const utf_string last = boost::filesystem::path(GetProgramDirectory()).filename().string();
    return ::strcasecmp(last.c_str(), kUpdateServiceDirectoryName) == 0;
}

void RecordStartingDirectory() {
    StartingDirectory& starting = Starting();
    starting.recorded = true;
    boost::system::error_code ec;
    const boost::filesystem::path current = boost::filesystem::current_path(ec);
    starting.path = ec ? utf_string() : current.string();
}

const utf_char* GetChildWorkingDirectory(const utf_char* unrecorded) {
    const StartingDirectory& starting = Starting();
    if (!starting.recorded) return unrecorded;
    if (starting.path.empty()) return "/";
    // The checks a child's start makes of its folder: one that fails them
    // would keep the child from starting at all.
    struct stat info;
    if (::stat(starting.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        ::faccessat(AT_FDCWD, starting.path.c_str(), X_OK, AT_EACCESS) != 0) {
        return "/";
    }
    return starting.path.c_str();
}

void ResetStartingDirectoryForTesting() {
    Starting() = StartingDirectory();
}

utf_string FindExecutableInPath(const utf_string& name) {
    namespace fs = boost::filesystem;
    if (name.empty()) return utf_string();

    if (name.front() == '/') {
        // Raises the file-system error for anything but a missing path.
        return fs::exists(fs::path(name)) ? name : utf_string();
    }

    if (name.find('/', 1) != utf_string::npos) {
        // Joined with the working directory as it stands, not normalised.
        const fs::path candidate = fs::current_path() / name;
        return fs::exists(candidate) ? candidate.string() : utf_string();
    }

    const utf_string search = GetEnvironmentVariable(kPathEnvironmentVariable);
    std::size_t begin = 0;
    while (begin <= search.size()) {
        std::size_t end = search.find(':', begin);
        if (end == utf_string::npos) end = search.size();
        // An empty field does not stand for the working directory here.
        if (end > begin) {
            const utf_string candidate = Join(search.substr(begin, end - begin), name);
            boost::system::error_code ec;
            if (fs::exists(fs::path(candidate), ec) && !ec &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        begin = end + 1;
    }
    return utf_string();
}

}  // namespace directories

utf_string GetEnvironmentVariable(const utf_string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? utf_string(value) : utf_string();
}

bool TryGetEnvironmentVariable(const utf_string& name, utf_string& value) {
    const char* found = std::getenv(name.c_str());
    if (!found || *found == '\0') return false;
    value = found;
    return true;
}

void SetEnvironmentVariable(const utf_string& name, const utf_string& value, std::error_code& ec) {
    ec = std::error_code(0, std::system_category());
    const int rc =
        value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1);
    if (rc != 0) ec = std::error_code(errno, std::system_category());
}

}  // namespace zv
