#pragma once
// The updater's work: tells the process that started it that it runs, then
// stops the agent service, moves the agent's files aside, installs the new
// package and hands the agent service back, retrying with a growing delay;
// once the delays reached their maximum a failed attempt is followed by
// starting the old agent service. A package the installer refused is final:
// the old agent service is started at once and nothing more is tried.
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AsyncRpcCommon/data/FileHolder.h"
#include "core/base/types.h"
#include "core/host/directories.h"
#include "core/threading/AttemptTimer.h"
#include "core/threading/threadwork.h"

class UpgradeWork : public ywCore::threadwork {
public:
    // The agent files moved aside, in the order of the moves; a holder whose
    // delete-on-close flag is still set deletes its file when let go.
    using FileHolders_t = std::list<std::shared_ptr<ywAsyncRpcCommon::FileHolder_t>>;

    // What the work takes from the agent's configuration.
    struct Settings_t {
        // The package to install ("InstallerPath") and the agent's folder
        // ("InstallPath").
        utf_string installerPath;
        utf_string installPath;
        // Section "update_timer": first retry, maximum, multiplier.
        std::vector<double> updateTimer;

        // Read from the agent state.
        static Settings_t Agent();
    };
    // Read once, when the work starts.
    using SettingsSource_t = std::function<Settings_t()>;

    // `programPath` is the updater's own program, whose folder holds the
    // saved configurations.
    explicit UpgradeWork(utf_string programPath = zv::directories::GetProgramPath(),
                         SettingsSource_t settings = &Settings_t::Agent)
        : threadwork("UpgradeWork"),
          m_programPath(std::move(programPath)),
          m_settings(std::move(settings)) {}

    void execute() override;
    // One attempt: (1, installer) when the package is installed and the
    // agent service handed back, else (0, installer); never throws. Unless
    // both succeeded, every file moved aside is back under its name, also
    // when the attempt ends by an exception.
    std::pair<int, utf_string> execute_update(const utf_string& installer, const utf_string& target,
                                              const utf_string& programPath);
    // Moves the agent's files in the install directory aside (name +
    // ".delete"); a file that cannot be moved stays and is not held. When
    // the moves end by an exception the files already moved go back first.
    static FileHolders_t DeleteAgentFiles(const utf_string& target, const utf_string& programPath);
    // Moves every held file back and clears its delete-on-close flag, so
    // that nothing held is deleted afterwards.
    static void RestoreAgentFiles(FileHolders_t& holders);
    // Posts the starter's named semaphore once; never throws.
    static void signalAgentUpdaterEvent(utf_string installer);
    // Starts the agent service and, when that worked, stops the update
    // service; true when the agent service was started.
    static bool startAgentServiceAndStopSelf();
    // The retry settings of section "update_timer" (first retry, maximum,
    // multiplier, as the agent state gives them); a NaN or negative value
    // takes its default (60 s, 1800 s, 2), and so does a first retry of 0 or
    // a multiplier below 1 under a maximum above 0, so that no setting can
    // make the attempts follow each other without a wait.
    static ywCore::AttemptTimer::Settings_t RetrySettings(const std::vector<double>& timer);

private:
    utf_string m_programPath;
    SettingsSource_t m_settings;
    // The last attempt's installer refused the package.
    bool m_installerRefused = false;
};
