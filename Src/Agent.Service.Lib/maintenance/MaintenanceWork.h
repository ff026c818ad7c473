#pragma once
// The agent's periodic maintenance: a chain of passes on the agent's command
// scheduler, one pending at a time, each scheduled one delay after the end
// of the one before; and the memory watcher that a pass asks to compare the
// agent's resident memory with its limit.
#include <cstddef>
#include <functional>
#include <string>

#include "core/threading/CommandScheduler.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/threadwork.h"

class MaintenanceWork : public ywCore::threadwork {
public:
    using func_delay_s_t = std::function<double()>;

    // The delay used when the function gives a NaN or a negative number.
    static constexpr double kDefaultDelaySeconds = 900.0;

    // Schedules one pass after the delay the function returns; false when
    // the scheduler's pool does not run.
    static bool Make(ywCore::ICommandScheduler& scheduler, func_delay_s_t delay);

    explicit MaintenanceWork(func_delay_s_t delay);
    // Runs the pass, then schedules the next on the scheduler of the pool
    // that ran it, also when the pass failed.
    void execute() override;

private:
    func_delay_s_t m_delay;
};

class MemoryWatcher {
public:
    // Asks for a restart of the agent service when the resident memory is
    // above the limit (bytes); never throws.
    static void PerformMaintenance(std::size_t limit, const ywCore::event_handle_t& shutdownEvent);
    // The agent's resident memory in bytes; 0 when it cannot be read.
    static std::size_t GetUsedMemory();
    // A service asks to be restarted; an interactive agent only logs.
    static void RestartService(std::size_t limit, std::size_t used,
                               const ywCore::event_handle_t& shutdownEvent);

    // Tests only: the process id text whose "/proc/" entries are read in
    // place of the agent's own (empty: the agent's own).
    static void SetProcessIdForTests(const std::string& pid);
};
