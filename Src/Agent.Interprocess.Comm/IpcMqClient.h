#pragma once
// The client end of an endpoint's channel (a plug-in's side), and the proxy
// that performs one request on it.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Agent.Interprocess.Comm/IpcMessages.h"
#include "Agent.Interprocess.Comm/MqBase.h"
#include "core/logging/logsite.h"

namespace zvIPC {

class MqClientBase : public MqBase {
public:
    // Connects to the socket of the server end; throws w32_exception when
    // it cannot.
    MqClientBase(const std::string& endpoint, const std::string& suffix, std::uint64_t queueLength,
                 std::uint64_t maxMessageSize);
    // Closes the connection. The socket's name is the server end's: it is
    // never removed here.
    ~MqClientBase() override;
};

// One request of kind Message (MqPing or MqExchange) on a client end.
template <class Message>
class MqClientProxy {
public:
    explicit MqClientProxy(MqClientBase& client) : m_client(client) {}

    // Sends the request and returns the reply; throws std::runtime_error on
    // a capacity failure (before anything is sent), a time-out or stop, an
    // ended connection, or a reply that cannot be read; w32_exception when
    // the server end cannot be reached. A call that fails after its request
    // may have gone out leaves the connection closed, and the next call
    // connects anew: a reply that comes late is never read as the answer to
    // a later request.
    typename Message::Results Execute(const typename Message::Input& input,
                                      const MqTimeouts& timeouts) {
        auto& buffer = m_client.Buffer();
        IpcExchangeSerializer request(buffer);
        Message::WriteRequest(request, input);
        auto& stream = m_client.Stream();
        if (!stream.Connected()) m_client.Connect();
        if (!MqIoBase::Send(stream, buffer.data(), request.Position(), timeouts)) {
            stream.Close();
            YW_LOG_WARN << "timed_send timeout error: long [" << LongMs(timeouts) << "] ms";
            throw std::runtime_error("MqClientProxy - timed_send timeout error.");
        }
        std::uint64_t received = 0;
        if (!MqIoBase::Receive(stream, buffer.data(), buffer.size(), received, timeouts)) {
            stream.Close();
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
