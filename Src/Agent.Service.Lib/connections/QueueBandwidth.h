#pragma once
// The agent's bandwidth limits applied again to the session queues of a
// queue processor's connected peers, the same way for the agent-initiated
// client processor and for the server processor its plug-ins call.
#include <cstddef>

namespace ywAsyncRpcCommon {
class QueueProcessor;
}  // namespace ywAsyncRpcCommon

// Sets outKbps on the send queue and inKbps on the receive queue of every
// connected peer (making a missing queue; 0 or less means no limit) and
// gives each queue without a data event the processor's stop event; logs
// one line per peer and returns how many peers there were.
std::size_t ResetQueueBandwidth(ywAsyncRpcCommon::QueueProcessor& processor, long inKbps,
                                long outKbps);
