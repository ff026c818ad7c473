#include "Agent.Service.Lib/upgrade/UpgradeWork.h"

#include <boost/filesystem.hpp>
#include <boost/interprocess/sync/named_semaphore.hpp>
#include <cmath>
#include <vector>

#include "Agent.Service.Lib/base/EventReports.h"
#include "Provision.Client.Lib/install/InstallWork.h"
#include "Provision.Client.Lib/install/PackageManager.h"
#include "Provision.Client.Lib/install/UpdaterHelper.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/settings/fileutils.h"
#include "core/text/TimeZone.h"
#include "core/threading/AttemptTimer.h"
#include "core/threading/IThreadpool.h"

namespace {

namespace fs = boost::filesystem;
using ProvisionClientLib::InstallWork;

constexpr const utf_char* kUpdateServiceName = "ruzazerez.update";
constexpr const utf_char* kMovedAsideExtension = ".delete";

}  // namespace

void UpgradeWork::execute() {
    const Settings_t settings = m_settings();
    const utf_string& installer = settings.installerPath;
    const utf_string& target = settings.installPath;
    const utf_string& programPath = m_programPath;
    YW_LOG_INFO << "installer [" << installer << "], target path [" << target << "]";
    signalAgentUpdaterEvent(installer);

    ywCore::AttemptTimer attempts(GetThreadpoolRef().GetShutdownEvent(),
                                  RetrySettings(settings.updateTimer));
    attempts.reset();
    bool fallBack = false;
    for (;;) {
        utf_string event = kUpdateServiceName;
        const std::pair<int, utf_string> result = execute_update(installer, target, programPath);
        if (result.first == 1) {
            event += " successfully completed installation of the Agent [" + installer + "]";
            AgentEventReports::ReportInfoEvent(event);
            YW_LOG_INFO << event;
            InstallWork::HandleStopService(kUpdateServiceName, nullptr, true);
            break;
        }
        // A refusal does not change by trying again: the old agent comes
        // back at once and nothing more is tried.
        if (m_installerRefused) {
            const utf_string text =
                "installer [" + installer + "] was refused, no further attempts";
            AgentEventReports::ReportErrorEvent(text);
            YW_LOG_ERROR << text;
            startAgentServiceAndStopSelf();
            break;
        }
        if (fallBack && startAgentServiceAndStopSelf()) break;
        const int waited = attempts.wait();
        if (waited == 0) {
            const utf_string text = "Shutdown was requested.";
            AgentEventReports::ReportInfoEvent(text);
            YW_LOG_INFO << text;
            break;
        }
        if (waited == 1) {
            const utf_string text = "Wait ended up with error!!!.";
            AgentEventReports::ReportErrorEvent(text);
            YW_LOG_INFO << text;
            fallBack = true;
        } else if (waited == 3) {
            fallBack = true;
        }
    }
    SetCompleted();
}

std::pair<int, utf_string> UpgradeWork::execute_update(const utf_string& installer,
                                                       const utf_string& target,
                                                       const utf_string& programPath) {
    int code = 0;
    m_installerRefused = false;
    se_exception_initializer guard;
    try {
        InstallWork::StopAgentService(nullptr);
        FileHolders_t holders = DeleteAgentFiles(target, programPath);
        // Every path that does not reach the hand-back of the new agent puts
        // the old files back: results, and exceptions of any step.
        ywCore::auto_resource restore([&holders] { RestoreAgentFiles(holders); });
        const DWORD installed = InstallWork::InstallAgentPackage(
            installer, ProvisionClientLib::ProvisionTaskExecuter::instance()->GetAgentDistro(
                           ProvisionClientLib::kDefaultAgentDistro));
        m_installerRefused = installed == ProvisionClientLib::kInstallerRefused;
        const DWORD handedBack =
            installed == 0 ? InstallWork::HandleUpdatedAgentService(programPath, target) : 1;
        if (installed != 0 || handedBack != 0) {
            restore.Release();
        } else {
            restore.Detach();
            holders.clear();  // their flags are set: the moved files go
            code = 1;
            if (InstallWork::HandleDeleteService(kUpdateServiceName, nullptr, false) != 0) {
                YW_LOG_ERROR << "service [" << kUpdateServiceName << "] was not deleted.";
            }
        }
    }
    YW_GUARD_CATCH(guard)
    return {code, installer};
}

UpgradeWork::FileHolders_t UpgradeWork::DeleteAgentFiles(const utf_string& target,
                                                         const utf_string& programPath) {
    YW_LOG_INFO << "agent target path [" << target << "], updater path [" << programPath << "]";
    FileHolders_t holders;
    ywCore::auto_resource restore([&holders] { RestoreAgentFiles(holders); });
    for (const utf_string& name : InstallWork::GetAgentUpdateServiceFiles(true)) {
        const utf_string path = (fs::path(target) / name).string();
        // Throws when the status cannot be had for another reason than
        // absence (a link loop, a folder without search right).
        const bool exists = fs::status(path).type() != fs::file_not_found;
        YW_LOG_INFO << "agent binary filename [" << name << "], exists [" << (exists ? 1 : 0)
                    << "], target path [" << path << "], updater path [" << programPath << "]";
        if (!exists) continue;
        const utf_string moved = path + kMovedAsideExtension;
        ywCore::ResetAttributesAndDeleteFile(moved.c_str(), true);
        auto holder = std::make_shared<ywAsyncRpcCommon::FileHolder_t>(moved, false);
        boost::system::error_code error;
        fs::rename(path, moved, error);
        if (error) {
            YW_LOG_ERROR << "Failed to rename agent file [" << path << "] to [" << moved
                         << "], error: " << error.message();
            continue;
        }
        YW_LOG_INFO << "agent file [" << path << "] was renamed to [" << moved << "]";
        holder->SetDeleteOnClose(true);
        holders.push_back(std::move(holder));
    }
    restore.Detach();
    return holders;
}

void UpgradeWork::RestoreAgentFiles(FileHolders_t& holders) {
    YW_LOG_INFO << "files count [" << holders.size() << "]";
    for (const auto& holder : holders) {
        const fs::path from = holder->GetFileName();
        const fs::path to = fs::path(from).replace_extension();
        boost::system::error_code error;
        fs::rename(from, to, error);
        if (error) {
            YW_LOG_ERROR << "Failed to rename agent file [" << from.string() << "] to ["
                         << to.string() << "], error: " << error.message();
        } else {
            YW_LOG_INFO << "agent file [" << from.string() << "] was renamed to [" << to.string()
                        << "]";
        }
        holder->SetDeleteOnClose(false);
    }
}

void UpgradeWork::signalAgentUpdaterEvent(utf_string installer) {
    se_exception_initializer guard;
    try {
        const utf_string name = ProvisionClientLib::UpdaterHelper::GetRunningEventName(installer);
        YW_LOG_VERBOSE << "openning Agent Updater Running Semaphore for event [" << name << "]";
        boost::interprocess::named_semaphore semaphore(boost::interprocess::open_only,
                                                       name.c_str());
        semaphore.post();
        YW_LOG_VERBOSE << "posted Agent Updater Running Semaphore";
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        YW_LOG_ERROR << "failed to open/post Agent Updater Running Semaphore : ["
                     << guard.GetErrorText() << "]";
    }
}

ywCore::AttemptTimer::Settings_t UpgradeWork::RetrySettings(const std::vector<double>& timer) {
    const auto usable = [&timer](std::size_t index, double defaultValue) {
        const double value = index < timer.size() ? timer[index] : defaultValue;
        return std::isnan(value) || value < 0 ? defaultValue : value;
    };
    ywCore::AttemptTimer::Settings_t settings;
    settings.firstRetryTime = usable(0, 60);
    settings.maxTimeout = usable(1, 1800);
    settings.multiplier = usable(2, 2);
    // Above a zero maximum the delays must grow to reach it: a first delay
    // of 0 stays 0 and a multiplier below 1 shrinks the delays towards 0,
    // so the attempts would repeat without a wait and the old agent would
    // never come back.
    if (settings.maxTimeout > 0) {
        if (settings.firstRetryTime == 0) settings.firstRetryTime = 60;
        if (settings.multiplier < 1) settings.multiplier = 2;
    }
    return settings;
}

bool UpgradeWork::startAgentServiceAndStopSelf() {
    if (InstallWork::StartAgentService(nullptr) == 0) {
        InstallWork::HandleStopService(kUpdateServiceName, nullptr, true);
        return true;
    }
    const utf_string text = " starting agent service was unsuccessful!!!";
    AgentEventReports::ReportErrorEvent(text);
    YW_LOG_INFO << text;
    return false;
}
