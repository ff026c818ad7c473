#include "Agent.Service.Lib/interim/InstallWorkStandIn.h"

#include <boost/filesystem.hpp>
#include <map>
#include <mutex>

#include "Provision.Client.Lib/InstallWork.h"
#include "Provision.Client.Lib/UpdaterHelper.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

void InstallWorkStandIn::DeleteFiles(const utf_string& path, bool directoryItself) {
    InstallWork::DeleteFiles(path, directoryItself);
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

std::set<utf_string> InstallWorkStandIn::GetAgentUpdateServiceFiles(bool withoutConfig) {
    const auto names = InstallWork::GetAgentUpdateServiceFiles(withoutConfig);
    return std::set<utf_string>(names.begin(), names.end());
}

DWORD InstallWorkStandIn::StopAgentService(utf_string* path) {
    return installfake::Answer("StopAgentService", {installfake::Wanted(path)});
}

DWORD InstallWorkStandIn::StartAgentService(utf_string* path) {
    return installfake::Answer("StartAgentService", {installfake::Wanted(path)});
}

DWORD InstallWorkStandIn::InstallAgentPackage(const utf_string& installer) {
    return installfake::Answer("InstallAgentPackage", {installer});
}

DWORD InstallWorkStandIn::HandleUpdatedAgentService(const utf_string& updaterPath,
                                                    const utf_string& targetPath) {
    return installfake::Answer("HandleUpdatedAgentService", {updaterPath, targetPath});
}

DWORD InstallWorkStandIn::HandleStopService(const utf_string& name, utf_string* path, bool detach) {
    return installfake::Answer("HandleStopService",
                               {name, installfake::Wanted(path), installfake::Flag(detach)});
}

DWORD InstallWorkStandIn::HandleDeleteService(const utf_string& name, utf_string* path,
                                              bool stopFirst) {
    return installfake::Answer("HandleDeleteService",
                               {name, installfake::Wanted(path), installfake::Flag(stopFirst)});
}

utf_string UpdaterHelperStandIn::GetRunningEventName(const utf_string& path) {
    installfake::Answer("GetRunningEventName", {path});
    return UpdaterHelper::GetRunningEventName(path);
}

}  // namespace ProvisionClientLib
