#include "AsyncRpcCommon/service/StartReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/host/WriteAll.h"

namespace ywAsyncRpcCommon {

namespace {

std::atomic<int> g_reportFd{-1};

}  // namespace

void AdoptStartReport() noexcept {
    const char* value = std::getenv(kStartReportVariable);
    if (value == nullptr) return;
    const std::string text = value;
    ::unsetenv(kStartReportVariable);
    if (text != std::to_string(kStartReportFd)) return;
    struct stat info {};
    if (::fstat(kStartReportFd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
    if (::fcntl(kStartReportFd, F_SETFD, FD_CLOEXEC) != 0) return;
    g_reportFd.store(kStartReportFd);
}

void ReportStartFailure(const utf_string& text) noexcept {
    const int fd = g_reportFd.load();
    if (fd < 0) return;
    try {
        std::string line = text.substr(0, kStartReportMaxBytes - 1);
        for (char& c : line) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        line += '\n';
        ywCore::WriteAll(fd, line.data(), line.size());
    } catch (...) {
        // A report that cannot be made leaves the plug-in's own log and console.
    }
}

utf_string ReadStartReport(int fd) noexcept {
    utf_string report;
    if (fd < 0) return report;
    try {
        char buffer[1024];
        while (report.size() < kStartReportMaxBytes) {
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            report.append(buffer, static_cast<std::size_t>(got));
        }
        if (report.size() > kStartReportMaxBytes) report.resize(kStartReportMaxBytes);
        while (!report.empty() && (report.back() == '\n' || report.back() == '\r')) {
            report.pop_back();
        }
    } catch (...) {
        report.clear();
    }
    return report;
}

void ResetStartReportForTests() noexcept {
    g_reportFd.store(-1);
}

}  // namespace ywAsyncRpcCommon
