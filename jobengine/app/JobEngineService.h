#pragma once
// The object that brings the job engine up and down. It owns the job store
// and the scheduler and starts them only once three start events have
// come, in any order and from any thread: the registration with the agent
// (1), a configuration (2) and the database key (4). Registration and
// configuration open the store, which asks the agent for the key; all
// three start the scheduler.
#include <atomic>
#include <mutex>

#include "jobengine/exec/JobExecutionEngine.h"
#include "jobengine/sched/JobScheduler.h"
#include "jobengine/store/ScheduledJobStore.h"

namespace JobEngine {

class JobEngineService {
public:
    static constexpr int START_REGISTERED = 1;
    static constexpr int START_CONFIGURED = 2;
    static constexpr int START_DB_KEY = 4;

    JobEngineService();
    // Tests only: the scheduler's execution engine with lowered limits.
    explicit JobEngineService(const JobExecutionEngine::Options& options);
    virtual ~JobEngineService();
    JobEngineService(const JobEngineService&) = delete;
    JobEngineService& operator=(const JobEngineService&) = delete;

    // Adds the bits of one start event and acts on what has come so far.
    // After Shutdown it only logs "Ignoring start event after shutdown".
    void Start(int events);
    // True when every bit of the mask has come.
    bool has_events(int mask) const;
    // Stops the scheduler and closes the store; no later start event opens
    // them again.
    void Shutdown();
    // Reloads the job types, so that those of newly installed plug-ins are
    // known ("ConfigEvent").
    void Reconfigure();
    // Ends the engine in order after an error it cannot go on from: the
    // plug-in client's shutdown event is set after the delay (10 s when
    // wait is set), which releases the program's main thread.
    static void Terminate(bool wait);

    ScheduledJobStore& store() { return m_store; }
    JobScheduler& scheduler() { return m_scheduler; }

private:
    // Acts on the start events; called only by Start, with the lock held.
    void _start();

    // Written under the lock, read also without it (has_events).
    std::atomic<int> m_startEvents{0};
    bool m_shutDown = false;
    mutable std::mutex m_lock;
    ScheduledJobStore m_store;
    JobScheduler m_scheduler;
};

}  // namespace JobEngine
