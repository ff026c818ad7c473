// Start-up clean-up: working files that an earlier run left in a
// temporary folder ("TaskProperties..." files older than this process) are
// deleted.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <memory>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/settings/fileutils.h"
#include "core/threading/IThreadpool.h"

namespace {

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

constexpr const char kCandidatePrefix[] = "TaskProperties";
constexpr std::size_t kCandidatePrefixLength = sizeof(kCandidatePrefix) - 1;

bool IsCandidateName(const std::string& name) {
    return name.size() >= kCandidatePrefixLength &&
           ::strncasecmp(name.c_str(), kCandidatePrefix, kCandidatePrefixLength) == 0;
}

// The folder may be the shared /tmp after an upgrade, where other users
// keep files of the same names: only a file this user owns is ours.
bool IsOwnedByEffectiveUser(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

}  // namespace

pt::ptime TaskExecuter::GetProcessStartTime() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_processStartTime;
}

void TaskExecuter::SetProcessStartTimeForTests(const pt::ptime& start) {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    m_processStartTime = start;
}

void TaskExecuter::InitialCleanup() {
    const pt::ptime now = pt::microsec_clock::universal_time();
    const pt::ptime start = GetProcessStartTime();
    if (now < start) {
        YW_LOG_WARN << "OS UTC Time [" << pt::to_simple_string(now)
                    << "] precedes process start time [" << pt::to_simple_string(start) << "]";
        return;
    }
    YW_LOG_INFO << "OS UTC Time [" << pt::to_simple_string(now) << "], process start time ["
                << pt::to_simple_string(start) << "]";
    const utf_string folder = zv::directories::GetTempDirectory();
    SubmitWork(std::make_shared<ywCore::ThreadWorkFunc_t>(
        "InitialCleanup", [this, folder](ywCore::event_handle_t) { TempFilesCleanup(folder); }));
}

void TaskExecuter::TempFilesCleanup(const utf_string& folder) {
    const pt::ptime start = GetProcessStartTime();
    const std::time_t cutoff = pt::to_time_t(start);
    YW_LOG_INFO << "Deleting Agent's working files prior to process start time ["
                << pt::to_simple_string(start) << "] in [" << folder << "]";
    boost::system::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        YW_LOG_WARN << "folder does not exist [" << folder << "]";
        return;
    }
    std::size_t processed = 0;
    std::size_t deleted = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        ++processed;
        se_exception_initializer guard;
        try {
            const fs::path path = it->path();
            boost::system::error_code entryError;
            // Not following links: a link is never a candidate, whatever
            // it points to.
            const fs::file_status status = fs::symlink_status(path, entryError);
            if (entryError) {
                YW_LOG_WARN << "boost::status call failed for file [" << path.string()
                            << "] with error [" << entryError.message() << "]";
                continue;
            }
            if (!fs::is_regular_file(status) || !IsCandidateName(path.filename().string()) ||
                !IsOwnedByEffectiveUser(path)) {
                continue;
            }
            const std::time_t modified = fs::last_write_time(path, entryError);
            if (entryError) {
                YW_LOG_WARN << "boost::last_write_time call failed for file [" << path.string()
                            << "] with error [" << entryError.message() << "]";
                continue;
            }
            if (modified < cutoff) {
                ++deleted;
                YW_LOG_VERBOSE << "Removing file [" << path.string() << "], mod time ["
                               << pt::to_simple_string(pt::from_time_t(modified)) << "], counter ["
                               << deleted << "]";
                ywCore::ResetAttributesAndDeleteFile(path.c_str(), true);
            }
        }
        YW_GUARD_CATCH(guard)
    }
    YW_LOG_INFO << "Files deleted [" << deleted << "], processed [" << processed << "] in ["
                << folder << "]";
}
