// Clean-up of the plug-ins' log folders.
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/settings/paths.h"
#include "core/threading/IThreadpool.h"

namespace fs = boost::filesystem;

namespace {

constexpr double kMinMaintenanceDelay = 60.0;
constexpr double kMaxMaintenanceDelay = 21600.0;

utf_string LocalTimeText(std::time_t time) {
    std::tm local{};
    ::localtime_r(&time, &local);
    char buffer[128] = {};
    std::strftime(buffer, sizeof(buffer), "%c", &local);
    return buffer;
}

}  // namespace

// A folder that expansion or resolution turned into a relative name, the
// root or a name with an unexpanded reference would be cleaned relative to
// the daemon's working directory, or be the whole file system.
bool WorkerProcessManager::IsAllowedLogFolder(const utf_string& expanded) {
    if (expanded.find('%') != utf_string::npos) return false;
    if (!fs::path(expanded).is_absolute()) return false;
    boost::system::error_code error;
    const fs::path canonical = fs::canonical(expanded, error);
    return error || canonical != canonical.root_path();
}

double WorkerProcessManager::NextMaintenanceDelay(double shortestRetention) {
    const double next = shortestRetention * 0.25;
    if (next > kMaxMaintenanceDelay) return kMaxMaintenanceDelay;
    return std::max(next, kMinMaintenanceDelay);
}

void WorkerProcessManager::SchedulePluginsMaintenance(double delaySeconds) {
    std::weak_ptr<WorkerProcessManager> self = weak_from_this();
    m_host.ScheduleCommand(
        std::make_shared<ywCore::ThreadWorkFunc_t>("WpmMaintenance",
                                                   [self](ywCore::event_handle_t) {
                                                       if (auto manager = self.lock())
                                                           manager->RunPluginsMaintenance();
                                                   }),
        delaySeconds);
    YW_LOG_VERBOSE << "scheduled plugin maintenance after delay [" << delaySeconds << "] sec(s)";
}

void WorkerProcessManager::RunPluginsMaintenance() {
    SchedulePluginsMaintenance(NextMaintenanceDelay(ClearPluginsLogFolders()));
}

double WorkerProcessManager::ClearPluginsLogFolders() {
    double result = std::numeric_limits<double>::max();
    se_exception_initializer guard;
    try {
        const auto variables = ywCore::GetWellknownPaths();
        const PluginsInfo_t plugins = GetPluginsInfo();
        YW_LOG_VERBOSE << "number of plugins [" << plugins.size() << "]";
        for (const auto& entry : plugins) {
            const utf_string& id = entry.first;
            const PluginManifest_t& manifest = entry.second;
            se_exception_initializer pluginGuard;
            try {
                const utf_string folder =
                    ywCore::ResolvePath(manifest.logsFolder, variables, false);
                YW_LOG_VERBOSE << "plugin [" << id << "], log folder [" << folder << "]";
                // A manifest that names no folder has nothing to clean: its
                // plug-in logs where the agent's own rotation keeps the files.
                if (folder.empty()) continue;
                if (!IsAllowedLogFolder(folder)) {
                    YW_LOG_WARN << "plugin [" << id << "], log folder [" << folder
                                << "] is not allowed, skipped";
                    continue;
                }
                if (!fs::exists(folder)) continue;
                const fs::path canonical = fs::canonical(folder);
                const double retention = manifest.logRetentionPeriod;
                if (retention <= 0) {
                    YW_LOG_INFO << "plugin [" << id << "], log retention period [" << retention
                                << "] indicates no maintenance on log folder [" << folder << "]";
                    continue;
                }
                result = std::min(result, retention);
                const std::time_t now = std::time(nullptr);
                std::vector<fs::path> expired;
                // Links to folders are not entered; a link itself is aged and
                // removed as a link, never its target.
                for (fs::recursive_directory_iterator it(canonical), end; it != end; ++it) {
                    const fs::path& path = it->path();
                    struct stat status {};
                    if (::lstat(path.c_str(), &status) != 0) continue;
                    if (S_ISLNK(status.st_mode)) {
                        boost::system::error_code error;
                        if (fs::is_directory(path, error)) continue;
                    } else if (!S_ISREG(status.st_mode)) {
                        continue;
                    }
                    const std::time_t fileTime = status.st_mtime;
                    const long long age = static_cast<long long>(now - fileTime);
                    const bool remove = static_cast<double>(age) >= retention;
                    const auto level = remove ? ywCore::logger::info : ywCore::logger::verbose;
                    YW_LOG(level) << "plugin [" << id << "], age [" << age
                                  << "] sec(s), retention period [" << retention
                                  << "] sec(s), delete flag [" << (remove ? 1 : 0)
                                  << "], log file [" << path.string() << "], file time ["
                                  << LocalTimeText(fileTime) << "]";
                    if (remove) expired.push_back(path);
                }
                for (const auto& path : expired) {
                    boost::system::error_code error;
                    fs::remove(path, error);
                    if (error) {
                        YW_LOG_WARN << "failed to remove file [" << path.string()
                                    << "], error: " << error.message();
                    } else {
                        YW_LOG_INFO << "removed expired log file [" << path.string() << "]";
                    }
                }
            }
            YW_GUARD_CATCH(pluginGuard)
        }
    }
    YW_GUARD_CATCH(guard)
    YW_LOG_VERBOSE << "returns [" << result << "] sec(s)";
    return result;
}
