#include "Agent.Service.Lib/connections/QueueBandwidth.h"

#include <utility>

#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"
#include "core/logging/logsite.h"

std::size_t ResetQueueBandwidth(ywAsyncRpcCommon::QueueProcessor& processor, long inKbps,
                                long outKbps) {
    ywAsyncRpcCommon::QueueProcessor::ConnectedClients_t clients;
    processor.GetConnectedClients(clients);
    for (const auto& client : clients) {
        const utf_string& deviceId = client.first;
        for (const auto& queueLimit :
             {std::make_pair(processor.GetSendQueue(deviceId), outKbps),
              std::make_pair(processor.GetReceiveQueue(deviceId), inKbps)}) {
            const auto& queue = queueLimit.first;
            if (!queue) continue;
            const long limit = queueLimit.second;
            queue->SetBandwidth(limit > 0 ? static_cast<std::size_t>(limit) : 0, true);
            if (!queue->HasDataEvent()) queue->SetDataEvent(processor.GetStopEvent());
        }
        YW_LOG_INFO << "deviceID [" << deviceId << "], bandwidth In [" << inKbps
                    << "], bandwidth Out [" << outKbps << "]";
    }
    return clients.size();
}
