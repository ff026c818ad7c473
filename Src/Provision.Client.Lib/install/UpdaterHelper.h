#pragma once
// The start of the agent updater for one package file, confirmed through
// the updater-running semaphore that the updater posts as its first step.
#include <boost/filesystem/path.hpp>
#include <boost/interprocess/sync/named_semaphore.hpp>
#include <functional>
#include <utility>

#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ProvisionClientLib {

class UpdaterHelper {
public:
    // (error code, 0 for success; message for the reply and the system log).
    using Result_t = std::pair<unsigned long, std::string>;

    // The outside actions of an updater start: by default the install work
    // prepares and starts the update service, the service manager tells
    // whether "ruzazerez.update" runs, and the semaphore is tried directly.
    // Tests replace them.
    struct Hooks {
        // (agent path, installer path, stop event, command line out) -> code.
        std::function<DWORD(const utf_string&, const utf_string&, ywCore::event_handle_t,
                            utf_string&)>
            createAgentUpgradeService;
        // True while the update service "ruzazerez.update" runs.
        std::function<bool()> isUpdateServiceRunning;
        // One non-blocking attempt to take the semaphore; true when taken.
        std::function<bool(boost::interprocess::named_semaphore&)> tryTakeSemaphore;
    };
    static constexpr int kMaxAttempts = 10;
    // The pause between two tests of the wait loop.
    static constexpr DWORD kWaitSliceMs = 100;

    // "AgentUpdater-" + the path's final element.
    static utf_string GetRunningEventName(const boost::filesystem::path& installerPath);
    static utf_string GetRunningEventName(const utf_string& installerPath);
    // deviceID + "-" + the process id.
    static utf_string GetMutexName(const utf_string& deviceID);

    // Creates the semaphore, has the update service prepared and started and
    // waits for the updater's post, the stop event or the end of the wait.
    static Result_t StartAgentUpdater(const utf_string& agentPath, const utf_string& installerPath,
                                      ywCore::event_handle_t stopEvent);

    // The current hooks; SetHooks with an empty member keeps the default.
    static Hooks GetHooks();
    static void SetHooks(const Hooks& hooks);
    static void ResetHooks();
};

}  // namespace ProvisionClientLib
