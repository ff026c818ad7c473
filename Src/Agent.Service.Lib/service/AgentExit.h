#pragma once
// How the agent process ends: the process's exit cleaners, the cleaner that
// asks a running service to stop, and the watchdog that ends a process whose
// orderly end hangs.
#include <atomic>

#include "Provision.Client.Lib/base/ExitCleaner.h"
#include "core/threading/ResetEvents.h"

// The one exit-cleaner manager of the process.
ProvisionClientLib::CExitCleanerManager& ProcessExitCleanerManager();
// Set by the termination handler; read by waits that must end early.
ywCore::manualresetevent& ProcessStopEvent();
std::atomic<bool>& ProcessTerminating();

// Runs and removes every registered exit cleaner, then flushes the log.
void ExitCleanup();

// Asks the service to stop itself once, when cleaned or when released
// without being reset.
class AgentStopExitCleaner : public ProvisionClientLib::IExitCleaner {
public:
    ~AgentStopExitCleaner() override;
    void Reset() override { m_done.store(true); }
    void clean() override;

private:
    std::atomic<bool> m_done{false};
};

// A detached thread that ends the process with exit code 1 after the delay.
void StartExitWatchdog(unsigned delayMs = 5000);
