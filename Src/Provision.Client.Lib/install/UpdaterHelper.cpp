#include "Provision.Client.Lib/install/UpdaterHelper.h"

#include <unistd.h>

#include <algorithm>
#include <boost/format.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>
#include <memory>
#include <mutex>

#include "Provision.Client.Lib/base/Limits.h"
#include "Provision.Client.Lib/install/InstallWork.h"
#include "Provision.Client.Lib/install/LinuxServiceManager.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/text/TimeZone.h"
#include "core/threading/Stopwatch.h"

namespace ProvisionClientLib {

namespace {

namespace bip = boost::interprocess;

constexpr const char* kUpdateServiceName = "ruzazerez.update";

std::mutex& HooksLock() {
    static std::mutex lock;
    return lock;
}

UpdaterHelper::Hooks DefaultHooks() {
    UpdaterHelper::Hooks hooks;
    hooks.createAgentUpgradeService =
        [](const utf_string& agentPath, const utf_string& installerPath,
           ywCore::event_handle_t stopEvent, utf_string& commandLine) -> DWORD {
        return static_cast<DWORD>(InstallWork::CreateAgentUpgradeService(agentPath, installerPath,
                                                                         stopEvent, commandLine));
    };
    hooks.isUpdateServiceRunning = [] {
        se_exception_initializer guard;
        try {
            return LinuxServiceManager::instance()->IsServiceRunning(kUpdateServiceName);
        }
        YW_GUARD_CATCH(guard)
        return false;
    };
    hooks.tryTakeSemaphore = [](bip::named_semaphore& semaphore) { return semaphore.try_wait(); };
    return hooks;
}

UpdaterHelper::Hooks& CurrentHooks() {
    static UpdaterHelper::Hooks hooks = DefaultHooks();
    return hooks;
}

// Waits for the post, the stop event or the end of the countdown; returns
// the wait code of the stop event (0, 258 or 0xFFFFFFFF) and sets `posted`.
DWORD WaitForPost(bip::named_semaphore* semaphore, const ywCore::event_handle_t& stopEvent,
                  const UpdaterHelper::Hooks& hooks, bool& posted) {
    const DWORD totalMs = static_cast<DWORD>(kUpdaterConfirmWaitMs);
    YW_LOG_VERBOSE << "starting waiting for Agent Updater Running Semaphore for [" << totalMs
                   << " ms]";
    ywCore::CountdownTimer_t countdown(totalMs);
    DWORD waitCode = WAIT_TIMEOUT;
    for (;;) {
        if (semaphore != nullptr && hooks.tryTakeSemaphore(*semaphore)) {
            posted = true;
            break;
        }
        // The stop-event test doubles as the pause between two rounds, so a
        // set event ends the wait at once.
        const DWORD remaining = countdown.GetRemainingMs(0);
        waitCode =
            ywCore::WaitForSingleEvent(stopEvent, std::min(remaining, UpdaterHelper::kWaitSliceMs));
        if (waitCode != WAIT_TIMEOUT || countdown.GetRemainingMs(0) == 0) break;
    }
    return waitCode;
}

}  // namespace

utf_string UpdaterHelper::GetRunningEventName(const boost::filesystem::path& installerPath) {
    const utf_string name = "AgentUpdater-" + installerPath.filename().string();
    YW_LOG_INFO << "Event name [" << name << "]";
    return name;
}

utf_string UpdaterHelper::GetRunningEventName(const utf_string& installerPath) {
    return GetRunningEventName(boost::filesystem::path(installerPath));
}

utf_string UpdaterHelper::GetMutexName(const utf_string& deviceID) {
    const utf_string name =
        (boost::format("%s-%ld") % deviceID % static_cast<long>(::getpid())).str();
    YW_LOG_INFO << "deviceID [" << deviceID << "], mutex name [" << name << "]";
    return name;
}

UpdaterHelper::Hooks UpdaterHelper::GetHooks() {
    std::lock_guard<std::mutex> lock(HooksLock());
    return CurrentHooks();
}

void UpdaterHelper::SetHooks(const Hooks& hooks) {
    const Hooks defaults = DefaultHooks();
    std::lock_guard<std::mutex> lock(HooksLock());
    Hooks& current = CurrentHooks();
    current.createAgentUpgradeService = hooks.createAgentUpgradeService
                                            ? hooks.createAgentUpgradeService
                                            : defaults.createAgentUpgradeService;
    current.isUpdateServiceRunning = hooks.isUpdateServiceRunning ? hooks.isUpdateServiceRunning
                                                                  : defaults.isUpdateServiceRunning;
    current.tryTakeSemaphore =
        hooks.tryTakeSemaphore ? hooks.tryTakeSemaphore : defaults.tryTakeSemaphore;
}

void UpdaterHelper::ResetHooks() {
    SetHooks(Hooks());
}

UpdaterHelper::Result_t UpdaterHelper::StartAgentUpdater(const utf_string& agentPath,
                                                         const utf_string& installerPath,
                                                         ywCore::event_handle_t stopEvent) {
    YW_LOG_INFO << "Agent path [" << agentPath << "], Installer file name [" << installerPath
                << "]";
    const Hooks hooks = GetHooks();
    const utf_string name = GetRunningEventName(installerPath);

    std::shared_ptr<bip::named_semaphore> semaphore;
    ywCore::auto_resource release([&semaphore, &name] {
        semaphore.reset();
        bip::named_semaphore::remove(name.c_str());
    });
    try {
        bip::named_semaphore::remove(name.c_str());
        // Only the agent's own user may post: another local user could
        // otherwise fake the updater's confirmation.
        semaphore = std::make_shared<bip::named_semaphore>(bip::create_only, name.c_str(), 0,
                                                           bip::permissions(0600));
        YW_LOG_VERBOSE << "Agent Updater Running Semaphore created";
    } catch (const bip::interprocess_exception& e) {
        YW_LOG_ERROR << "failed to create Agent Updater Running Semaphore : [" << e.what() << "]";
    }

    DWORD code = 0;
    bool created = false;
    bool posted = false;
    utf_string commandLine;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        // After a failed wait the service may already run the updater; a
        // second creation would restart it under its feet.
        if (created && hooks.isUpdateServiceRunning()) {
            YW_LOG_WARN << "update service is running, waiting again";
        } else {
            code =
                hooks.createAgentUpgradeService(agentPath, installerPath, stopEvent, commandLine);
            created = true;
        }
        se_exception_initializer guard;
        DWORD waitCode = WAIT_TIMEOUT;
        try {
            waitCode = WaitForPost(semaphore.get(), stopEvent, hooks, posted);
        } catch (...) {
            guard.HandleCurrentException("Provision.Client.Lib/StartAgentUpdater", 182);
        }
        if (guard.size() != 0) {
            YW_LOG_ERROR << "exception while waiting for Agent Updater Running Semaphore : ["
                         << guard.GetErrorText() << "]";
            continue;
        }
        if (posted) {
            YW_LOG_INFO << "Agent Updater Running Semaphore was posted, installer path ["
                        << installerPath << "]";
        } else {
            YW_LOG_WARN << "Agent Updater Running Semaphore wait failed or shutdowned, wait code ["
                        << waitCode << "], installer path [" << installerPath << "]";
        }
        break;
    }
    // Without the updater's post nothing shows that an upgrade runs; a failed
    // creation keeps its own code.
    if (code == 0 && !posted) code = WAIT_TIMEOUT;

    utf_string message;
    if (code != 0) {
        message = "Failed to create Agent Updater Service, installer file [" + installerPath + "].";
    } else {
        message = "Agent Updater Service was created [" + commandLine + "] for the installer [" +
                  installerPath + "].";
    }
    return {code, message};
}

}  // namespace ProvisionClientLib
