#pragma once
// Provisions the running agent against the server: one provisioning attempt
// per period, counted from the start of the previous attempt, until one
// succeeds (the agent then switches to its normal running mode) or the pool
// that runs the work stops. The last attempt's result stays readable from
// other threads for as long as someone holds the work.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "core/base/types.h"
#include "core/threading/threadwork.h"

class ProvisionWork : public ywCore::threadwork {
public:
    using FilterSessionFunc_t = TaskExecuter::FilterSessionFunc_t;
    using ProvisionResult_t = ProvisionClientLib::CmdLineProvisioner::ProvisionResult_t;
    using RunningMode_t = std::function<void(const FilterSessionFunc_t&)>;

    // The period used for a timeout of 0.
    static constexpr std::uint64_t kDefaultTimeout_ms = 600000;

    // timeout: the period of one attempt in milliseconds (0: the default).
    ProvisionWork(const FilterSessionFunc_t& filter, bool recreateCert, std::uint64_t timeout);

    void execute() override;

    // A consistent copy of the last attempt's code and text; (-1, "") before
    // the first attempt has ended.
    ProvisionResult_t GetLastResult();
    void SetLastResult(ProvisionResult_t result);

    std::uint64_t GetTimeout() const { return m_timeout; }

    // Tests only: replaces the switch of the agent state to its normal
    // running mode after a successful attempt (empty: the agent state's).
    void SetRunningModeForTests(RunningMode_t runningMode) {
        m_runningMode = std::move(runningMode);
    }

private:
    // One attempt with the agent state's current identity and settings.
    ProvisionResult_t RunAttempt(const ywCore::event_handle_t& shutdownEvent);

    const FilterSessionFunc_t m_filter;
    const bool m_recreateCert;
    const std::uint64_t m_timeout;
    std::recursive_mutex m_lock;
    ProvisionResult_t m_lastResult;
    RunningMode_t m_runningMode;
};
using ProvisionWork_sp_t = std::shared_ptr<ProvisionWork>;
