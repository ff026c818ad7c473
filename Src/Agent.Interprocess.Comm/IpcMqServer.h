#pragma once
// The server end of an endpoint's channel (the agent's side): it removes
// what an earlier run left under the socket's name, listens on a socket of
// its own, serves one client at a time, and removes the name when it ends.
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "Agent.Interprocess.Comm/IpcMessages.h"
#include "Agent.Interprocess.Comm/MqBase.h"
#include "core/threading/threadwork.h"

namespace zvIPC {

class MqServerBase : public MqBase {
public:
    MqServerBase(const std::string& endpoint, const std::string& suffix, std::uint64_t queueLength,
                 std::uint64_t maxMessageSize);
    ~MqServerBase() override;
};

// Thrown by a request handler that refuses its request: the request gets
// no reply and the server loop goes on.
class MqRequestRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MqServerRegistration : public MqServerBase {
public:
    using PingHandler_t = std::function<MqPing::Results(const MqPing::Input&)>;
    // The handler may take the request's bytes (the server loop does not
    // read them again), so that a chunk is not copied once more.
    using ExchangeHandler_t = std::function<MqExchange::Results(MqExchange::Input&)>;

    MqServerRegistration(const std::string& endpoint, const std::string& suffix,
                         std::uint64_t queueLength, std::uint64_t maxMessageSize);
    ~MqServerRegistration() override;

    // The server loop: receives requests and answers them with the handlers
    // until the stop predicate of the time-outs holds. A new client replaces
    // the current one; a connection that ends, or whose length word is too
    // large, leaves the loop waiting for the next client. A malformed request,
    // one of an unknown kind and one its handler refuses (MqRequestRefused)
    // are dropped; a reply that does not fit and any other exception of a
    // handler leave the loop as exceptions.
    void Serve(const MqTimeouts& timeouts);

    PingHandler_t pingHandler;
    ExchangeHandler_t exchangeHandler;
};

// A server end that runs as a thread work with its own request format.
class MqServerWorkBase : public MqServerBase, public ywCore::threadwork {
public:
    MqServerWorkBase(const std::string& workName, const std::string& endpoint,
                     const std::string& suffix, std::uint64_t queueLength,
                     std::uint64_t maxMessageSize);
    ~MqServerWorkBase() override;

    // The receive-dispatch-reply loop; ends on a stop request, when the
    // pool shuts down, or at the first exception (logged).
    void execute() override;

    // Makes the loop end within one short time-out.
    void RequestStop() { m_stopRequested.store(1); }

protected:
    virtual void ReadRequest(IpcExchangeSerializer& request) = 0;
    virtual void WriteReply(IpcExchangeSerializer& reply) = 0;
    virtual boost::posix_time::time_duration GetShortTimeout() = 0;
    virtual boost::posix_time::time_duration GetLongTimeout() = 0;

private:
    bool StopRequested();

    std::atomic<std::uint64_t> m_stopRequested{0};
};

}  // namespace zvIPC
