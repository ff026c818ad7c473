#pragma once
// The client end of an endpoint's queue pair (a plug-in's side), and the
// proxy that performs one request on it.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Agent.Interprocess.Comm/IpcMessages.h"
#include "Agent.Interprocess.Comm/MqBase.h"
#include "core/logging/logsite.h"

namespace zvIPC {

class MqClientBase : public MqBase {
public:
    // Opens the pair the server end created (its out queue is our in queue);
    // throws when it does not exist or is not the effective user's alone.
    MqClientBase(const std::string& endpoint, const std::string& suffix, std::uint64_t queueLength,
                 std::uint64_t maxMessageSize);
    // Removes both names; never throws.
    ~MqClientBase() override;
};

// One request of kind Message (MqPing or MqExchange) on a client end.
template <class Message>
class MqClientProxy {
public:
    explicit MqClientProxy(MqClientBase& client) : m_client(client) {}

    // Sends the request and returns the reply; throws std::runtime_error on
    // a capacity failure (before anything is sent), a time-out or stop, or
    // a reply that cannot be read.
    typename Message::Results Execute(const typename Message::Input& input,
                                      const MqTimeouts& timeouts) {
        auto& buffer = m_client.Buffer();
        IpcExchangeSerializer request(buffer);
        Message::WriteRequest(request, input);
        if (!MqIoBase::Send(*m_client.OutQueue(), m_client.OutQueueName(), buffer.data(),
                            request.Position(), 0, timeouts)) {
            YW_LOG_WARN << "timed_send timeout error: long [" << LongMs(timeouts) << "] ms";
            throw std::runtime_error("MqClientProxy - timed_send timeout error.");
        }
        std::uint64_t received = 0;
        unsigned int priority = 0;
        if (!MqIoBase::Receive(*m_client.InQueue(), m_client.InQueueName(), buffer.data(),
                               buffer.size(), received, priority, timeouts)) {
            YW_LOG_WARN << "timed_receive timeout error: long [" << LongMs(timeouts) << "] ms";
            throw std::runtime_error("MqClientProxy - timed_receive timeout error.");
        }
        IpcExchangeSerializer reply(buffer, received);
        return Message::ReadReply(reply);
    }

private:
    static long long LongMs(const MqTimeouts& timeouts) {
        return timeouts.LongTimeout().total_microseconds() / 1000;
    }

    MqClientBase& m_client;
};

}  // namespace zvIPC
