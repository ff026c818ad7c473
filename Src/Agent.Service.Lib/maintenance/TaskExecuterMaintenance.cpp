// The periodic maintenance pass of the agent state.
#include <cstdint>
#include <limits>

#include "Agent.Service.Lib/maintenance/MaintenanceWork.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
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
    // The limit is a count of mebibytes; as bytes it is used unsigned. A
    // count too large for bytes saturates rather than wrapping to a small
    // limit that would restart the agent.
    constexpr std::uint64_t kMaxMebibytes = std::numeric_limits<std::size_t>::max() >> 20;
    const auto mebibytes = static_cast<std::uint64_t>(RestartMemoryUsage_mb());
    MemoryWatcher::PerformMaintenance(mebibytes > kMaxMebibytes
                                          ? std::numeric_limits<std::size_t>::max()
                                          : static_cast<std::size_t>(mebibytes << 20),
                                      shutdownEvent);
    step("CheckAsyncClient");
    CheckAsyncClient();
}

void TaskExecuter::SetMaintenanceStepHookForTests(std::function<void(const utf_string&)> hook) {
    std::lock_guard<std::mutex> lock(m_maintenanceHookLock);
    m_maintenanceStepHook = std::move(hook);
}
