#pragma once
// Stand-in, replaced when the maintenance pass and the memory watcher are
// built (agent program III): the chain of passes is scheduled as the real
// work schedules it, one pending at a time with the delay the function
// gives, but a pass only logs that it ran.
#include <functional>

#include "core/threading/CommandScheduler.h"
#include "core/threading/threadwork.h"

class MaintenanceWork : public ywCore::threadwork {
public:
    using func_delay_s_t = std::function<double()>;

    // Schedules one pass after the delay the function returns; false when
    // the scheduler's pool does not run.
    static bool Make(ywCore::ICommandScheduler& scheduler, func_delay_s_t delay);

    explicit MaintenanceWork(func_delay_s_t delay);
    // Runs the pass, then schedules the next on the scheduler of the pool
    // that ran it.
    void execute() override;

private:
    func_delay_s_t m_delay;
};
