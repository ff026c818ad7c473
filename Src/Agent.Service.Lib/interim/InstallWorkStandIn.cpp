#include "Agent.Service.Lib/interim/InstallWorkStandIn.h"

#include <boost/filesystem.hpp>
#include <map>
#include <mutex>

#include "core/logging/logsite.h"

namespace ProvisionClientLib {

void InstallWork::DeleteFiles(const utf_string& path, bool directoryItself) {
    if (path.empty()) return;
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    // remove_all removes a symbolic link as a link and never descends
    // through one; the contents alone are taken only of a real directory.
    if (directoryItself) {
        fs::remove_all(path, ec);
    } else if (fs::is_directory(fs::symlink_status(path, ec))) {
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            fs::remove_all(it->path(), ec);
            if (ec) break;
        }
    }
    if (ec && ec != boost::system::errc::no_such_file_or_directory) {
        YW_LOG_WARN << "failed to delete [" << path << "], error [" << ec.message() << "]";
    }
}

}  // namespace ProvisionClientLib

namespace ProvisionClientLib {
namespace installfake {
namespace {

struct Record {
    std::mutex lock;
    std::vector<Call> calls;
    std::map<utf_string, std::function<DWORD()>> behaviours;
};

Record& TheRecord() {
    static Record record;
    return record;
}

DWORD Answer(const utf_string& operation, std::vector<utf_string> arguments) {
    std::function<DWORD()> behaviour;
    {
        Record& record = TheRecord();
        std::lock_guard<std::mutex> lock(record.lock);
        record.calls.push_back({operation, std::move(arguments)});
        const auto it = record.behaviours.find(operation);
        if (it != record.behaviours.end()) behaviour = it->second;
    }
    return behaviour ? behaviour() : 0;
}

utf_string Wanted(const utf_string* path) {
    return path ? "path" : "-";
}

utf_string Flag(bool flag) {
    return flag ? "1" : "0";
}

}  // namespace

std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(TheRecord().lock);
    return TheRecord().calls;
}

std::size_t Count(const utf_string& operation) {
    std::size_t count = 0;
    for (const auto& call : Calls()) count += call.operation == operation ? 1 : 0;
    return count;
}

void Reset() {
    std::lock_guard<std::mutex> lock(TheRecord().lock);
    TheRecord().calls.clear();
    TheRecord().behaviours.clear();
}

void SetBehaviour(const utf_string& operation, std::function<DWORD()> behaviour) {
    std::lock_guard<std::mutex> lock(TheRecord().lock);
    TheRecord().behaviours[operation] = std::move(behaviour);
}

}  // namespace installfake

std::set<utf_string> InstallWork::GetAgentUpdateServiceFiles(bool withoutConfig) {
    std::set<utf_string> names{"zviagent", "fips.so", "fips.cnf"};
    if (!withoutConfig) names.insert("zviagent.cfg");
    return names;
}

DWORD InstallWork::StopAgentService(utf_string* path) {
    return installfake::Answer("StopAgentService", {installfake::Wanted(path)});
}

DWORD InstallWork::StartAgentService(utf_string* path) {
    return installfake::Answer("StartAgentService", {installfake::Wanted(path)});
}

DWORD InstallWork::InstallAgentPackage(const utf_string& installer) {
    return installfake::Answer("InstallAgentPackage", {installer});
}

DWORD InstallWork::HandleUpdatedAgentService(const utf_string& updaterPath,
                                             const utf_string& targetPath) {
    return installfake::Answer("HandleUpdatedAgentService", {updaterPath, targetPath});
}

DWORD InstallWork::HandleStopService(const utf_string& name, utf_string* path, bool detach) {
    return installfake::Answer("HandleStopService",
                               {name, installfake::Wanted(path), installfake::Flag(detach)});
}

DWORD InstallWork::HandleDeleteService(const utf_string& name, utf_string* path, bool stopFirst) {
    return installfake::Answer("HandleDeleteService",
                               {name, installfake::Wanted(path), installfake::Flag(stopFirst)});
}

utf_string UpdaterHelperStandIn::GetRunningEventName(const utf_string& path) {
    installfake::Answer("GetRunningEventName", {path});
    const utf_string name = "AgentUpdater-" + boost::filesystem::path(path).filename().string();
    YW_LOG_INFO << "Event name [" << name << "]";
    return name;
}

}  // namespace ProvisionClientLib
