// The exchange steps: one exchange linked with a device's two session queues.
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

std::pair<bool, bool> QueueProcessor::OutgoingStep(const utf_string& deviceId,
                                                   QueueManifest_t& manifest, byte_vector_t& bytes,
                                                   SessionResults_t& results) {
    manifest.ver = manifest::kVersion;
    // Only queues that are there: a device with nothing under way gets none.
    const DeviceQueues_t queues = FindQueues(deviceId);
    const bool hasConfirmation =
        queues.receive && queues.receive->GetConfirmation(manifest.session);
    bool hasInput = false;
    if (queues.send) {
        hasInput = queues.send->ProcessInput(manifest, bytes, results);
    } else {
        YW_LOG_VERBOSE << "queue has no data to send";
    }
    return {hasConfirmation, hasInput};
}

std::pair<bool, bool> QueueProcessor::IncomingStep(const utf_string& deviceId,
                                                   const QueueManifest_t& manifest,
                                                   const BYTE* data, std::size_t size,
                                                   SessionResults_t& results) {
    // A confirmation can only be about a session of a send queue that is
    // there; an exchange that carries neither a chunk nor an error of the
    // peer makes no receive queue either.
    DeviceQueues_t queues = FindQueues(deviceId);
    const bool gotConfirmation = queues.send && queues.send->SetConfirmation(manifest.session);
    const auto hasEntry = [&](const utf_char* name) {
        const auto it = manifest.session.find(name);
        return it != manifest.session.end() && !it->second.empty();
    };
    const bool carries = hasEntry(manifest::kInSession) || hasEntry(manifest::kInErrorCode);
    bool hasInput = false;
    // A receive queue that expiry dropped meanwhile stores nothing; the
    // chunk goes to the queue that took its place.
    SessionQueue_ptr_t receiveQueue = std::move(queues.receive);
    if (!receiveQueue && carries) receiveQueue = GetReceiveQueue(deviceId);
    while (receiveQueue) {
        bool dead = false;
        hasInput = receiveQueue->ProcessOutput(manifest, data, size, results, &dead);
        if (!dead) break;
        receiveQueue = carries ? GetReceiveQueue(deviceId) : FindQueue(m_receiveQueues, deviceId);
    }
    return {gotConfirmation, hasInput};
}

bool QueueProcessor::ClientInput(const utf_string& deviceId, QueueManifest_t& manifest,
                                 byte_vector_t& bytes, SessionResults_t& results) {
    const auto step = OutgoingStep(deviceId, manifest, bytes, results);
    const bool result = step.second;
    YW_LOG_VERBOSE << "deviceID [" << deviceId << "], hasConfirmation [" << step.first
                   << "], hasInput [" << step.second << "], returns [" << result << "]";
    return result;
}

bool QueueProcessor::ServerOutput(const utf_string& deviceId, QueueManifest_t& manifest,
                                  byte_vector_t& bytes, SessionResults_t& results) {
    const auto step = OutgoingStep(deviceId, manifest, bytes, results);
    const bool result = step.first || step.second;
    YW_LOG_VERBOSE << "deviceID [" << deviceId << "], hasConfirmation [" << step.first
                   << "], hasInput [" << step.second << "], returns [" << result << "]";
    return result;
}

bool QueueProcessor::ClientOutput(const utf_string& deviceId, const QueueManifest_t& manifest,
                                  const BYTE* data, std::size_t size, SessionResults_t& results) {
    const auto step = IncomingStep(deviceId, manifest, data, size, results);
    YW_LOG_VERBOSE << "deviceID [" << deviceId << "], gotConfirmation [" << step.first
                   << "], hasInput [" << step.second << "], returns [" << step.second << "]";
    return step.second;
}

bool QueueProcessor::ServerInput(const utf_string& deviceId, const QueueManifest_t& manifest,
                                 const byte_vector_t& bytes, SessionResults_t& results) {
    const auto step = IncomingStep(deviceId, manifest, bytes.data(), bytes.size(), results);
    YW_LOG_VERBOSE << "deviceID [" << deviceId << "], gotConfirmation [" << step.first
                   << "], hasInput [" << step.second << "], returns [" << step.second << "]";
    return step.second;
}

bool QueueProcessor::ProcessClientInput(const utf_string& deviceId, QueueManifest_t& manifest,
                                        byte_vector_t& bytes, SessionResults_t& results) {
    return ClientInput(deviceId, manifest, bytes, results);
}

bool QueueProcessor::ProcessClientOutput(const utf_string& deviceId,
                                         IManifestExchangeData_t& exchange,
                                         SessionResults_t& results) {
    QueueManifest_t manifest;
    manifest.FromXml(exchange.GetInputManifest());
    if (manifest.session.empty()) return false;
    const bool result =
        ClientOutput(deviceId, manifest, exchange.GetDataPtr(), exchange.GetDataSize(), results);
    exchange.ClearData();
    return result;
}

}  // namespace ywAsyncRpcCommon
