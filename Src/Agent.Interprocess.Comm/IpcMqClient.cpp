#include "Agent.Interprocess.Comm/IpcMqClient.h"

namespace zvIPC {

MqClientBase::MqClientBase(const std::string& endpoint, const std::string& suffix,
                           std::uint64_t queueLength, std::uint64_t maxMessageSize)
    : MqBase(endpoint, suffix, NameHelper::client_in, NameHelper::client_out, queueLength,
             maxMessageSize) {
    YW_LOG_VERBOSE << "endpoint [" << endpoint << "], suffix [" << suffix << "], queue length ["
                   << queueLength << "], max message size [" << maxMessageSize << "]";
    Connect();
    ResizeBuffer(0);
}

MqClientBase::~MqClientBase() = default;

}  // namespace zvIPC
