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
    // A limit above 0 throttles the queue, which then waits on the stop
    // event unless it has a data event already.
    void ApplyBandwidth(const ywAsyncRpcCommon::SessionQueue_ptr_t& queue, long limit);

    IConnectionHost* const m_host;
};
