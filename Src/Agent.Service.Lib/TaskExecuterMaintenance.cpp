// The periodic maintenance pass of the agent state.
#include "Agent.Service.Lib/MaintenanceWork.h"
#include "Agent.Service.Lib/TaskExecuter.h"
#include "core/logging/logsite.h"

void TaskExecuter::MaintenanceImpl(const ywCore::event_handle_t& shutdownEvent) {
    YW_LOG_VERBOSE << "called";
    std::function<void(const utf_string&)> hook;
    {
        std::lock_guard<std::mutex> lock(m_maintenanceHookLock);
        hook = m_maintenanceStepHook;
    }
    const auto step = [&hook](const utf_string& name) {
        if (hook) hook(name);
    };
    step("CleanupThumbprintTrusted");
    CleanupThumbprintTrusted();
    step("ProcessPolicyRegistry");
    ProcessPolicyRegistryFullReset();
    step("PerformMaintenance");
    // The limit is a count of mebibytes; as bytes it is used unsigned.
    MemoryWatcher::PerformMaintenance(
        static_cast<std::size_t>(static_cast<std::uint64_t>(RestartMemoryUsage_mb()) << 20),
        shutdownEvent);
    step("CheckAsyncClient");
    CheckAsyncClient();
}

void TaskExecuter::SetMaintenanceStepHookForTests(std::function<void(const utf_string&)> hook) {
    std::lock_guard<std::mutex> lock(m_maintenanceHookLock);
    m_maintenanceStepHook = std::move(hook);
}
