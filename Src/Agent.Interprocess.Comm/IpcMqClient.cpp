#include "Agent.Interprocess.Comm/IpcMqClient.h"

#include "core/errors/ExceptionGuard.h"

namespace zvIPC {

MqClientBase::MqClientBase(const std::string& endpoint, const std::string& suffix,
                           std::uint64_t queueLength, std::uint64_t maxMessageSize)
    : MqBase(endpoint, suffix, NameHelper::client_in, NameHelper::client_out, queueLength,
             maxMessageSize) {
    // A pair that another user made, or that others may open, is not ours
    // to talk to; it is left for its server end to replace.
    RefuseForeignQueues();
    OpenQueues();
    ResizeBuffer(0);
}

MqClientBase::~MqClientBase() {
    se_exception_initializer guard;
    try {
        RemoveQueues();
    } catch (...) {
        guard.HandleCurrentException(__FILE__, __LINE__);
    }
}

}  // namespace zvIPC
