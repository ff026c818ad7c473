#pragma once
// The agent's client queue processor ("AsyncClientQP"), over which the
// agent-initiated server connections move their data: every session queue
// it makes is held to the agent's bandwidth limits, and the limits can be
// applied again to the queues of every connected peer.
#include <cstddef>

#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "core/base/types.h"

class IConnectionHost;

class AsyncClientQueueProcessor : public ywAsyncRpcCommon::ClientQueueProcessorImpl {
public:
    // The processor thread runs from here on.
    explicit AsyncClientQueueProcessor(IConnectionHost& host);
    ~AsyncClientQueueProcessor() override;

    // Applies both limits to the send and receive queues of every connected
    // peer (making a missing queue) and gives each queue the stop event;
    // returns how many peers there were.
    std::size_t ResetQueueSettings();

    // A queue with a limit above 0 is throttled and waits on the stop event.
    ywAsyncRpcCommon::SessionQueue_ptr_t CreateSendQueue(const utf_string& deviceId) override;
    ywAsyncRpcCommon::SessionQueue_ptr_t CreateReceiveQueue(const utf_string& deviceId) override;

private:
    // Throttling with the limit; the stop event always, or only when the
    // limit is above 0.
    void ApplyBandwidth(const ywAsyncRpcCommon::SessionQueue_ptr_t& queue, long limit,
                        bool alwaysStopEvent);

    IConnectionHost* const m_host;
};
