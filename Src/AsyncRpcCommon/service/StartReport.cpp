#include "AsyncRpcCommon/service/StartReport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/host/UniqueFd.h"
#include "core/host/WriteAll.h"

namespace ywAsyncRpcCommon {

namespace {

// The adopted path; set while the plug-in has one thread, read when it
// fails, possibly on another.
struct AdoptedPath {
    std::mutex lock;
    std::string path;
};

// Never destroyed: a failure may be reported while the statics are.
AdoptedPath& Adopted() {
    static AdoptedPath* const adopted = new AdoptedPath;
    return *adopted;
}

}  // namespace

utf_string StartReportPath(const utf_string& folder, const utf_string& deviceId) {
    utf_string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    return path + kStartReportPrefix + deviceId;
}

void AdoptStartReport() noexcept {
    const char* value = std::getenv(kStartReportVariable);
    if (value == nullptr) return;
    try {
        std::string path = value;
        ::unsetenv(kStartReportVariable);
        // Only the agent's whole path is taken.
        if (path.empty() || path.front() != '/') return;
        AdoptedPath& adopted = Adopted();
        std::lock_guard<std::mutex> guard(adopted.lock);
        adopted.path = std::move(path);
    } catch (...) {
        // Without a path the failure stays in the plug-in's own log.
    }
}

void ReportStartFailure(const utf_string& text) noexcept {
    try {
        std::string path;
        {
            AdoptedPath& adopted = Adopted();
            std::lock_guard<std::mutex> guard(adopted.lock);
            path = adopted.path;
        }
        if (path.empty()) return;
        std::string line = text.substr(0, kStartReportMaxBytes - 1);
        for (char& c : line) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        line += '\n';
        const ywCore::UniqueFd file(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return;
        ywCore::WriteAll(file.get(), line.data(), line.size());
    } catch (...) {
        // A report that cannot be made leaves the plug-in's own log and console.
    }
}

utf_string TakeStartReport(const utf_string& path) noexcept {
    utf_string report;
    try {
        const ywCore::UniqueFd file(
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (file && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode)) {
            char buffer[1024];
            while (report.size() < kStartReportMaxBytes) {
                const ssize_t got = ::read(file.get(), buffer, sizeof(buffer));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                report.append(buffer, static_cast<std::size_t>(got));
            }
            if (report.size() > kStartReportMaxBytes) report.resize(kStartReportMaxBytes);
            while (!report.empty() && (report.back() == '\n' || report.back() == '\r')) {
                report.pop_back();
            }
        }
    } catch (...) {
        report.clear();
    }
    ::unlink(path.c_str());
    return report;
}

void RemoveStartReports(const utf_string& folder) noexcept {
    ywCore::UniqueFd directory(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(directory.get()), &::closedir);
    if (!listing) return;
    // The listing owns the descriptor from here on.
    const int fd = directory.release();
    const std::size_t prefix = std::strlen(kStartReportPrefix);
    while (const dirent* entry = ::readdir(listing.get())) {
        if (std::strncmp(entry->d_name, kStartReportPrefix, prefix) != 0) continue;
        ::unlinkat(fd, entry->d_name, 0);
    }
}

void ResetStartReportForTests() noexcept {
    AdoptedPath& adopted = Adopted();
    std::lock_guard<std::mutex> guard(adopted.lock);
    adopted.path.clear();
}

}  // namespace ywAsyncRpcCommon
