#pragma once
// The agent's server-side queue processor ("SyncQP") for peers that call
// the agent and poll it for their data: every plug-in over its IPC endpoint
// and, in server-initiated mode, the server through the local HTTP
// endpoint. Calls of provisioning clients go to the provisioning queue
// processor while a provisioning runs (and every call in provisioning
// mode); each new session queue gets the agent's bandwidth limit of its
// direction, and the limits can be applied again to the queues of every
// connected device.
#include <cstddef>

#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "core/base/types.h"

class IConnectionHost;

class SyncServerQueueProcessor : public ywAsyncRpcCommon::ServerQueueProcessorImpl {
public:
    // Started here; a failed start propagates.
    explicit SyncServerQueueProcessor(IConnectionHost& host);
    // Stops the processor thread first, while the overrides still belong to
    // this object.
    ~SyncServerQueueProcessor() override;

    // Serves the call here or in the provisioning queue processor.
    void ProcessSyncCall(ywAsyncRpcCommon::ServerManifestExchangeData_t& data,
                         const ywAsyncRpcCommon::RpcCallContext_ptr_t& context) override;

    // A limit above 0 is set on the new queue, which then also gets the
    // processor's data event; 0 or less leaves the queue as the base made it.
    ywAsyncRpcCommon::SessionQueue_ptr_t CreateSendQueue(const utf_string& deviceId) override;
    ywAsyncRpcCommon::SessionQueue_ptr_t CreateReceiveQueue(const utf_string& deviceId) override;

    // Sets both current limits, whatever their values, on the queues of
    // every connected device (making missing queues); the number of devices.
    std::size_t ResetQueueSettings();

private:
    IConnectionHost* const m_host;
};
