#include "Agent.Service.Lib/upgrade/UpgradeWork.h"

#include <signal.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/interprocess/sync/named_semaphore.hpp>
#include <cmath>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/base/EventReports.h"
#include "Provision.Client.Lib/install/InstallWork.h"
#include "Provision.Client.Lib/install/LinuxServiceManager.h"
#include "Provision.Client.Lib/install/PackageManager.h"
#include "Provision.Client.Lib/install/RegistrationMark.h"
#include "Provision.Client.Lib/install/UpdaterHelper.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/threading/AttemptTimer.h"
#include "core/threading/IThreadpool.h"

namespace {

namespace fs = boost::filesystem;
using ProvisionClientLib::InstallWork;

constexpr const utf_char* kUpdateServiceName = "ruzazerez.update";
constexpr const utf_char* kAgentPackageName = "zviagent";
// Beside the updater: the package saved before the first attempt.
constexpr const utf_char* kSavedPackageFolder = "rollback";
// The private folders of installer copies in the staging folder.
constexpr const utf_char* kInstallerCopyPrefix = ".agent-upgrade-";
constexpr unsigned long kNoPid = static_cast<unsigned long>(-1);
constexpr DWORD kCheckPeriodMs = 1000;

utf_string Distro() {
    return ProvisionClientLib::ProvisionTaskExecuter::instance()->GetAgentDistro(
        ProvisionClientLib::kDefaultAgentDistro);
}

ProvisionClientLib::ISystemPackageManager_ptr_t PackageManager() {
    return ProvisionClientLib::LinuxPackageManager::GetAgentPackageManager(Distro());
}

unsigned long AgentServicePid() {
    return ProvisionClientLib::LinuxServiceManager::instance()->GetServiceProcessPid(
        InstallWork::GetAgentServiceName());
}

bool IsAlive(unsigned long pid) {
    return pid != kNoPid && pid > 0 && pid <= 0x7fffffffUL &&
           ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// The one package file in the folder, or "".
utf_string SavedPackageIn(const fs::path& folder) {
    boost::system::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return "";
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (fs::is_regular_file(it->symlink_status()) && it->path().extension() == ".deb") {
            return it->path().string();
        }
    }
    return "";
}

}  // namespace

void UpgradeWork::execute() {
    const Settings_t settings = m_settings();
    const utf_string& installer = settings.installerPath;
    const utf_string& target = settings.installPath;
    const utf_string& programPath = m_programPath;
    YW_LOG_INFO << "installer [" << installer << "], target path [" << target << "]";
    signalAgentUpdaterEvent(installer);
    utf_string saved;

    ywCore::AttemptTimer attempts(GetThreadpoolRef().GetShutdownEvent(),
                                  RetrySettings(settings.updateTimer));
    attempts.reset();
    bool fallBack = false;
    for (;;) {
        utf_string event = kUpdateServiceName;
        // A complete installed package that could not be saved (a full
        // disk, a failing tool) is not replaced: a failure after the install
        // would have nothing to go back to. The attempt fails with the old
        // agent running, and the next one saves again.
        if (saved.empty()) saved = SaveInstalledAgent(programPath, installer);
        std::pair<int, utf_string> result{0, installer};
        m_installerRefused = false;
        if (saved.empty() && SaveIsPossible()) {
            YW_LOG_ERROR << "the installed agent could not be saved: installer [" << installer
                         << "] is not installed while a failure could not be undone";
        } else {
            result = execute_update(installer, target, programPath, saved);
        }
        if (result.first == 1) {
            event += " successfully completed installation of the Agent [" + installer + "]";
            AgentEventReports::ReportInfoEvent(event);
            YW_LOG_INFO << event;
            RemoveLeftovers(programPath, installer);
            if (InstallWork::HandleDeleteService(kUpdateServiceName, nullptr, false) != 0) {
                YW_LOG_ERROR << "service [" << kUpdateServiceName << "] was not deleted.";
            }
            InstallWork::HandleStopService(kUpdateServiceName, nullptr, true);
            break;
        }
        // A refusal does not change by trying again: nothing was stopped,
        // and nothing more is tried.
        if (m_installerRefused) {
            const utf_string text =
                "installer [" + installer + "] was refused, no further attempts";
            AgentEventReports::ReportErrorEvent(text);
            YW_LOG_ERROR << text;
            RemoveLeftovers(programPath, installer);
            startAgentServiceAndStopSelf();
            break;
        }
        // The failed attempt has put the old agent back already; past the
        // last delay the work ends with it running.
        if (fallBack) {
            RemoveLeftovers(programPath, installer);
            if (startAgentServiceAndStopSelf()) break;
        }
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
                                                       const utf_string& programPath,
                                                       const utf_string& saved) {
    int code = 0;
    bool stopped = false;
    m_installerRefused = false;
    se_exception_initializer guard;
    try {
        // Everything that needs no stopped agent comes first: a package that
        // is refused costs the machine no time without its agent.
        const utf_string distro = Distro();
        utf_string refusal;
        if (ProvisionClientLib::CheckAgentInstaller(installer, distro, refusal) != 0) {
            m_installerRefused = true;
            return {0, installer};
        }
        const unsigned long oldPid = AgentServicePid();
        const bool connected = IsAlive(oldPid) && ProvisionClientLib::RegisteredProcess(target) ==
                                                      static_cast<zv::pid_t>(oldPid);
        YW_LOG_INFO << "agent service process [" << static_cast<long>(oldPid)
                    << "], registered with its server [" << (connected ? 1 : 0) << "]";

        // A stop requested meanwhile (the machine shuts down, the update
        // service is stopped) must not cost an install and its undoing.
        const ywCore::event_handle_t stop = ShutdownEvent();
        if (stop && ywCore::WaitForSingleEvent(stop, 0) != WAIT_TIMEOUT) {
            YW_LOG_INFO << "a stop was requested: installer [" << installer
                        << "] is not installed, the agent keeps running";
            return {0, installer};
        }
        // An agent that is still running would run beside the package's
        // install, and its files would be replaced under it: nothing is
        // installed, and the agent is started should the stop have ended it
        // after all. The retry tries again.
        const HRESULT stopRc = InstallWork::StopAgentService(nullptr);
        if (stopRc != 0) {
            YW_LOG_ERROR << "the agent service did not stop, code [" << static_cast<long>(stopRc)
                         << "]: installer [" << installer << "] is not installed";
            InstallWork::StartAgentService(nullptr);
            return {0, installer};
        }
        stopped = true;
        // Only a registration of the new agent may count from here on.
        ProvisionClientLib::ClearRegistration(target);
        const DWORD installed = InstallWork::InstallAgentPackage(installer, distro);
        m_installerRefused = installed == ProvisionClientLib::kInstallerRefused;
        const DWORD handedBack =
            installed == 0 ? InstallWork::HandleUpdatedAgentService(programPath, target) : 1;
        if (installed != 0) {
            YW_LOG_ERROR << "installer [" << installer << "] failed, code [" << installed << "]";
        } else if (handedBack != 0) {
            YW_LOG_ERROR << "the agent of installer [" << installer
                         << "] could not be started, code [" << handedBack << "]";
        } else if (!m_agentWorks(target, connected, ShutdownEvent())) {
            YW_LOG_ERROR << "the agent of installer [" << installer << "] does not work";
        } else {
            code = 1;
        }
    }
    YW_GUARD_CATCH(guard)
    if (code == 0 && stopped) RollBack(saved, programPath, target);
    return {code, installer};
}

bool UpgradeWork::SaveIsPossible() {
    const auto manager = PackageManager();
    return manager->CanSaveInstalledPackage() &&
           !manager->InstalledVersion(kAgentPackageName).empty();
}

ywCore::event_handle_t UpgradeWork::ShutdownEvent() {
    // A work run on its own (not through a pool) has no stop event.
    try {
        return GetThreadpoolRef().GetShutdownEvent();
    } catch (const w32_exception&) {
        return ywCore::event_handle_t();
    }
}

void UpgradeWork::RollBack(const utf_string& saved, const utf_string& programPath,
                           const utf_string& target) {
    se_exception_initializer guard;
    try {
        InstallWork::StopAgentService(nullptr);
        if (saved.empty()) {
            YW_LOG_ERROR << "no saved agent package: only the configuration is put back";
        } else {
            YW_LOG_WARN << "putting the saved agent package [" << saved << "] back";
            const DWORD rc = PackageManager()->Upgrade(saved, "");
            if (rc != 0) {
                YW_LOG_ERROR << "the saved agent package [" << saved
                             << "] could not be installed, code [" << rc << "]";
            }
        }
        // The saved configurations over whatever the packages left, and the
        // old agent started.
        InstallWork::HandleUpdatedAgentService(programPath, target);
    }
    YW_GUARD_CATCH(guard)
}

utf_string UpgradeWork::SaveInstalledAgent(const utf_string& programPath,
                                           const utf_string& installer) {
    se_exception_initializer guard;
    try {
        const fs::path folder = fs::path(programPath).parent_path() / kSavedPackageFolder;
        const auto manager = PackageManager();
        const utf_string installed = manager->InstalledVersion(kAgentPackageName);
        const utf_string offered = manager->PackageFileVersion(installer);
        const utf_string earlier = SavedPackageIn(folder);
        // An updater that runs again after it was ended in the middle finds
        // the package half installed, or installed already: the package it
        // saved before is the version to go back to. A package of the
        // installed version may have been installed already too, and the
        // files on the disk are then the new package's, not the old ones.
        // (The starter removes what an earlier upgrade saved, and a saved
        // package file is only ever there complete.)
        if (!earlier.empty() && (installed.empty() || installed == offered)) {
            YW_LOG_INFO << "keeping the agent package saved earlier [" << earlier
                        << "], installed version [" << installed << "]";
            return earlier;
        }
        boost::system::error_code ec;
        fs::remove_all(folder, ec);
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        utf_string error;
        const utf_string saved =
            manager->SaveInstalledPackage(kAgentPackageName, folder.string(), error);
        if (saved.empty()) {
            YW_LOG_ERROR << "the installed agent cannot be saved (" << error
                         << "): a failed upgrade puts back only the configuration";
        }
        return saved;
    }
    YW_GUARD_CATCH(guard)
    YW_LOG_ERROR << "the installed agent cannot be saved: " << guard.GetErrorText();
    return "";
}

void UpgradeWork::RemoveLeftovers(const utf_string& programPath, const utf_string& installer) {
    boost::system::error_code ec;
    fs::remove_all(fs::path(programPath).parent_path() / kSavedPackageFolder, ec);
    // The installer's private copy: only a folder of that form, never
    // through a link.
    const fs::path copyFolder = fs::path(installer).parent_path();
    if (boost::algorithm::starts_with(copyFolder.filename().string(), kInstallerCopyPrefix) &&
        fs::is_directory(fs::symlink_status(copyFolder, ec))) {
        fs::remove_all(copyFolder, ec);
        if (ec) {
            YW_LOG_WARN << "cannot remove [" << copyFolder.string() << "]: " << ec.message();
        }
    }
}

bool UpgradeWork::NewAgentWorks(const utf_string& installPath, bool connected,
                                const ywCore::event_handle_t& stop) {
    return NewAgentWorksWithin(installPath, connected, stop, kNewAgentWorkingWait,
                               kNewAgentSteadyRun, &AgentServicePid);
}

bool UpgradeWork::NewAgentWorksWithin(const utf_string& installPath, bool connected,
                                      const ywCore::event_handle_t& stop,
                                      std::chrono::milliseconds workingWait,
                                      std::chrono::milliseconds steadyRun,
                                      const std::function<unsigned long()>& servicePid) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + workingWait;
    unsigned long steadyPid = kNoPid;
    Clock::time_point steadySince = Clock::now();
    YW_LOG_INFO << "waiting up to [" << workingWait.count() << "] ms for the new agent to "
                << (connected ? "register with its server" : "run");
    for (;;) {
        const unsigned long pid = servicePid();
        const bool alive = IsAlive(pid);
        if (alive &&
            ProvisionClientLib::RegisteredProcess(installPath) == static_cast<zv::pid_t>(pid)) {
            YW_LOG_INFO << "the new agent [" << pid << "] has registered with its server";
            return true;
        }
        if (!connected) {
            if (!alive) {
                steadyPid = kNoPid;
            } else if (pid != steadyPid) {
                steadyPid = pid;
                steadySince = Clock::now();
            } else if (Clock::now() - steadySince >= steadyRun) {
                YW_LOG_INFO << "the new agent [" << pid << "] has run for [" << steadyRun.count()
                            << "] ms";
                return true;
            }
        }
        if (Clock::now() >= deadline) {
            YW_LOG_ERROR << "the new agent did not "
                         << (connected ? "register with its server" : "run steadily") << " within ["
                         << workingWait.count() << "] ms";
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const DWORD wait = static_cast<DWORD>(
            std::max<long long>(1, std::min<long long>(kCheckPeriodMs, left.count())));
        if (stop) {
            if (ywCore::WaitForSingleEvent(stop, wait) != WAIT_TIMEOUT) return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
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
