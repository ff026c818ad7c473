#include "jobengine/app/JobEngineService.h"

#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "jobengine/agent/EngineTerminate.h"
#include "jobengine/agent/JobEngineConfiguration.h"

namespace JobEngine {

JobEngineService::JobEngineService() : m_scheduler(m_store) {
    m_store.SetStartCallback([this](int events) { Start(events); });
}

JobEngineService::JobEngineService(const JobExecutionEngine::Options& options)
    : m_scheduler(m_store, options) {
    m_store.SetStartCallback([this](int events) { Start(events); });
}

JobEngineService::~JobEngineService() {
    // The members go after this body: the scheduler first, then the store
    // it works on.
    YW_SCOPE_TRACE(ywCore::logger::verbose);
}

void JobEngineService::Start(int events) {
    YW_LOG_INFO << "Have start event: " << events;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_shutDown) {
        // The program is ending: neither the store nor the scheduler may
        // come back up behind the shutdown.
        YW_LOG_INFO << "Ignoring start event after shutdown";
        return;
    }
    m_startEvents |= events;
    YW_LOG_INFO << "Reached start condition: " << m_startEvents;
    _start();
}

void JobEngineService::_start() {
    const auto& configuration = JobEngineConfiguration::instance();
    if (has_events(START_REGISTERED | START_CONFIGURED) &&
        m_store.GetState() != ScheduledJobStore::kStateOpen) {
        YW_LOG_INFO << "Starting job engine data store";
        const std::string path = configuration.db_filepath();
        if (!m_store.Open(path, configuration.enable_performance_counters(),
                          configuration.trace_sql())) {
            YW_LOG_ERROR << "Failed to open jobengine datastore: " << path;
            Terminate(true);
            return;
        }
    }
    if (has_events(START_REGISTERED | START_CONFIGURED | START_DB_KEY) &&
        m_scheduler.GetState() == JobScheduler::State::STOPPED) {
        YW_LOG_INFO << "Starting job engine scheduler";
        m_scheduler.InitializePerformanceCounters(configuration.enable_performance_counters());
        m_scheduler.Start();
    }
}

bool JobEngineService::has_events(int mask) const {
    // Also read without the lock; the bits only ever grow, so such a reader
    // sees at worst a subset of them.
    return (m_startEvents & mask) == mask;
}

void JobEngineService::Shutdown() {
    YW_LOG_INFO << "Shutting down job engine";
    {
        // Waits for a start in progress, so that what it opens is closed
        // below, and refuses every later one.
        std::lock_guard<std::mutex> lock(m_lock);
        m_shutDown = true;
    }
    m_scheduler.Stop();
    m_store.Close();
}

void JobEngineService::Reconfigure() {
    YW_LOG_INFO << "Reconfigure job engine";
    m_scheduler.execution_engine().create_jobtype_execution_map();
}

void JobEngineService::Terminate(bool wait) {
    TerminateEngine(wait);
}

}  // namespace JobEngine
