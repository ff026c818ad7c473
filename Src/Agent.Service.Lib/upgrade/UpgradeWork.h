#pragma once
// The updater's work: tells the process that started it that it runs, saves
// the installed package so that it can be put back, and then attempts the
// upgrade: the package is checked while the old agent still runs, the agent
// is stopped only for the install, and the new agent counts as installed
// once it has registered with its server (or, where the old one was not
// connected, has run for a minute). A failed attempt puts the saved package
// back and starts the old agent at once, which then runs while the work
// waits, with a growing delay, for the next attempt; once the delays reached
// their maximum a failed attempt ends the work. A package the installer
// refused is final.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/types.h"
#include "core/host/directories.h"
#include "core/threading/AttemptTimer.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/threadwork.h"

// How long the updater waits for a new agent to show that it works: a
// registration with its server when the agent it replaced had registered,
// else a service that runs this long without ending.
constexpr std::chrono::milliseconds kNewAgentWorkingWait{180000};
constexpr std::chrono::milliseconds kNewAgentSteadyRun{60000};

class UpgradeWork : public ywCore::threadwork {
public:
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
    // Whether the agent service started from the new package works, waited
    // for until it does, the stop event or the time-outs above: `connected`
    // tells whether the agent it replaced had registered.
    using AgentCheck_t = std::function<bool(const utf_string& installPath, bool connected,
                                            const ywCore::event_handle_t& stop)>;

    // `programPath` is the updater's own program, whose folder holds the
    // saved configurations and the saved package.
    explicit UpgradeWork(utf_string programPath = zv::directories::GetProgramPath(),
                         SettingsSource_t settings = &Settings_t::Agent,
                         AgentCheck_t agentWorks = &NewAgentWorks)
        : threadwork("UpgradeWork"),
          m_programPath(std::move(programPath)),
          m_settings(std::move(settings)),
          m_agentWorks(std::move(agentWorks)) {}

    void execute() override;
    // One attempt: (1, installer) when the package is installed and its
    // agent works, else (0, installer); never throws. A failed attempt puts
    // the saved package `saved` back (when there is one) and starts the old
    // agent service.
    std::pair<int, utf_string> execute_update(const utf_string& installer, const utf_string& target,
                                              const utf_string& programPath,
                                              const utf_string& saved = utf_string());
    // Saves the installed agent package into the folder "rollback" beside
    // the updater, or keeps the one an earlier run of this updater saved
    // there while the installed one is not complete (a run that was killed
    // during the install) or is of the installer's version (one that may
    // have been installed already); the saved package's path, or "" when
    // there is none (logged).
    static utf_string SaveInstalledAgent(const utf_string& programPath,
                                         const utf_string& installer);
    // Posts the starter's named semaphore once; never throws.
    static void signalAgentUpdaterEvent(utf_string installer);
    // Starts the agent service and, when that worked, stops the update
    // service; true when the agent service was started.
    static bool startAgentServiceAndStopSelf();
    // The real check behind AgentCheck_t: the agent's registration note
    // names the service's current process, or (not connected before) the
    // same process has run for kNewAgentSteadyRun.
    static bool NewAgentWorks(const utf_string& installPath, bool connected,
                              const ywCore::event_handle_t& stop);
    // The same with the waits and the service's process lookup given (the
    // service manager's pid, -1 for none; tests shorten and replace them).
    static bool NewAgentWorksWithin(const utf_string& installPath, bool connected,
                                    const ywCore::event_handle_t& stop,
                                    std::chrono::milliseconds workingWait,
                                    std::chrono::milliseconds steadyRun,
                                    const std::function<unsigned long()>& servicePid);
    // The retry settings of section "update_timer" (first retry, maximum,
    // multiplier, as the agent state gives them); a NaN or negative value
    // takes its default (60 s, 1800 s, 2), and so does a first retry of 0 or
    // a multiplier below 1 under a maximum above 0, so that no setting can
    // make the attempts follow each other without a wait.
    static ywCore::AttemptTimer::Settings_t RetrySettings(const std::vector<double>& timer);

private:
    // Whether the installed agent can and must be saved before an attempt:
    // the package tool can save one and the installed package is complete.
    static bool SaveIsPossible();
    // The pool's shut-down event, or none for a work run on its own.
    ywCore::event_handle_t ShutdownEvent();
    // Puts the saved package back and starts the old agent service.
    static void RollBack(const utf_string& saved, const utf_string& programPath,
                         const utf_string& target);
    // Removes what only this upgrade needed: the saved package and the
    // installer's private copy.
    static void RemoveLeftovers(const utf_string& programPath, const utf_string& installer);

    utf_string m_programPath;
    SettingsSource_t m_settings;
    AgentCheck_t m_agentWorks;
    // The last attempt's installer refused the package.
    bool m_installerRefused = false;
};
