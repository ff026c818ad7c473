#pragma once
// The concrete server side: turns one exchange of a peer into work on its
// queues and into the answer. ProcessSyncCall answers in the same call;
// ProcessCallWork serves a parked-call controller on the pool.
#include <memory>

#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorBase.h"

namespace ywAsyncRpcCommon {

class ServerQueueProcessorImpl : public ServerQueueProcessorBase {
public:
    ServerQueueProcessorImpl(const utf_string& name, int minThreads, int maxThreads, int queueLimit)
        : ServerQueueProcessorBase(name, minThreads, maxThreads, queueLimit) {}
    // Stops the thread and the pool while this class is whole: they call its
    // overrides (a work that parks a missed device's call makes the next
    // work), which the base's destructor could no longer reach. A subclass
    // that overrides what the thread or the works call stops them the same
    // way in its own destructor (StopProcessorThread first), or the thread
    // may dispatch into its already destroyed part.
    ~ServerQueueProcessorImpl() override;

    std::shared_ptr<ywCore::threadwork> CreateProcessCallWork(
        const utf_string& deviceId, const ServerCallController_ptr_t& call, bool woken,
        const CallContainer_t& pending) override;

    // Stores the peer's chunk; true when one was stored.
    virtual bool ProcessInput(const utf_string& deviceId, ServerManifestExchangeData_t& data,
                              SessionResults_t& results);
    // Puts the answer into the exchange; true when there was one.
    virtual bool ProcessOutput(const utf_string& deviceId, ServerManifestExchangeData_t& data,
                               SessionResults_t& results);
    // Serves one exchange at once: the peer's input is stored, the answer
    // put into the same exchange, finished sessions reported with the call
    // context (else the exchange's user data).
    virtual void ProcessSyncCall(ServerManifestExchangeData_t& data,
                                 const RpcCallContext_ptr_t& context);
};

class ProcessCallWork : public ServerCallWork {
public:
    ProcessCallWork(const utf_string& deviceId, const ServerCallController_ptr_t& call, bool woken,
                    ServerQueueProcessorBase* processor,
                    const ServerQueueProcessorBase::CallContainer_t& pending);
    // Never throws: a call whose processing threw is completed with the
    // error's code as its status.
    void execute() override;

private:
    void Process(ServerQueueProcessorImpl& processor);

    const bool m_woken;
    ServerQueueProcessorBase::CallContainer_t m_pending;
};

}  // namespace ywAsyncRpcCommon
