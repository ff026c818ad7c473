#pragma once
// Provisioning moves its tasks with the agent's queue and task machinery:
// ProvisionQueueProcessor is the process-wide server queue processor that
// the provisioning client loop exchanges through (and that takes the
// agent's local calls of provisioning clients), ProvisionTaskManager the
// task manager of the provisioning executer that carries the server's
// provisioning tasks and the agent's provisioning requests.
#include <atomic>

#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "Provision.Client.Lib/provisioning/IProvisionAttempt.h"
#include "core/base/singleton.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

class ProvisionQueueProcessor : public ywAsyncRpcCommon::ServerQueueProcessorImpl,
                                public ywCore::singleton<ProvisionQueueProcessor> {
public:
    // Stops the processor thread while the overrides still belong to this
    // object.
    ~ProvisionQueueProcessor() override;

    // The base's queue, throttled by the bandwidth limit of its direction
    // when that limit is above 0.
    ywAsyncRpcCommon::SessionQueue_ptr_t CreateSendQueue(const utf_string& deviceId) override;
    ywAsyncRpcCommon::SessionQueue_ptr_t CreateReceiveQueue(const utf_string& deviceId) override;
    // The limits of queues made from now on; 0 (the start) is no limit.
    void SetBandwidths(long send, long receive);

protected:
    // "ProvQP", 1 to 32 pool threads; started at once.
    ProvisionQueueProcessor();
    friend class ywCore::singleton<ProvisionQueueProcessor>;

private:
    std::atomic<long> m_sendBandwidth{0};
    std::atomic<long> m_receiveBandwidth{0};
};

class ProvisionTaskManager : public ywAsyncRpcCommon::TaskManager {
public:
    // The handlers of the server's provisioning tasks report to the attempt.
    ProvisionTaskManager(ywAsyncRpcCommon::QueueProcessor* processor,
                         ywCore::ICommandScheduler* scheduler, ProvisionAttempt_wptr_t attempt);
    ~ProvisionTaskManager() override;

    // The default handlers and the handler of the server's provisioning
    // tasks ("ah_ProvisionTask").
    void RegisterTaskHandlers() override;
    const ProvisionAttempt_wptr_t& GetAttempt() const { return m_attempt; }

    // Only logged: the executer asks the queue processor for its clients.
    void OnClientDisconnect(ywAsyncRpcCommon::QueueProcessor& processor, const utf_string& deviceId,
                            const ywAsyncRpcCommon::ClientInfo_t& info) override;
    void OnClientConnect(ywAsyncRpcCommon::QueueProcessor& processor, const utf_string& deviceId,
                         const ywAsyncRpcCommon::ClientInfo_t& info) override;

private:
    const ProvisionAttempt_wptr_t m_attempt;
};

}  // namespace ProvisionClientLib
