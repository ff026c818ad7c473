#pragma once
// The asynchronous exchange client: what a server connection's transport
// offers to the loop that moves the client queue processor's data over it.
// The loop pings a new client once, then repeatedly begins an exchange with
// the processor's outgoing manifest and data and polls it until it has
// ended; cancel, abort and unbind give the exchange or the client up.
//
// Every client carries an ordered list of status listeners. The ping
// wrapper tells them Connected after a successful ping; the transport tells
// them Start and Disconnected; the interface's destructor tells them
// Destroyed, when nothing but the client's identity is left.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

// The status an exchange poll writes.
using RPC_STATUS = long;

namespace ywAsyncRpcCommon {

// The exchange ended with an answer carrying data.
constexpr RPC_STATUS kRpcStatusAnswered = 0;
// The shutdown event ended the wait.
constexpr RPC_STATUS kRpcStatusShutdown = 3;
// The exchange ended without data (cancelled, aborted, or answered empty).
constexpr RPC_STATUS kRpcStatusNoData = 10001;

class IAsyncExchangeClient;

namespace AsyncExchangeClient {

enum class StatusEvent : int { Start = 0, Connected = 1, Disconnected = 2, Destroyed = 3 };

// A listener of one or more clients. The observer itself ignores every
// event.
class StatusEventObserver {
public:
    virtual ~StatusEventObserver() = default;
    // The client is named for its identity: with Destroyed it is no longer
    // a whole object and must not be called.
    virtual void OnStatusEvent(IAsyncExchangeClient* /*client*/, StatusEvent /*event*/) {}
};

// The ordered list of a client's listeners, each held with a share of the
// object that keeps it alive.
class StatusEventDispatcher {
public:
    using Entry_t = std::pair<StatusEventObserver*, std::shared_ptr<void>>;

    virtual ~StatusEventDispatcher() = default;

    // Appends a listener; owner keeps it alive while the client lives. A
    // listener without an owner must outlive the client.
    void AddStatusObserver(StatusEventObserver* observer, std::shared_ptr<void> owner);
    void AddStatusObserver(const std::shared_ptr<StatusEventObserver>& observer) {
        AddStatusObserver(observer.get(), observer);
    }

    // Tells every listener, in the order they were added, holding each
    // owner while its listener runs; entries without a listener are
    // skipped. Listeners added meanwhile hear from the next event on. A
    // listener's exception reaches the caller.
    void NotifyStatusEvent(IAsyncExchangeClient* client, StatusEvent event);

protected:
    // Hands the list over, leaving it empty.
    std::vector<Entry_t> TakeStatusObservers();

private:
    std::mutex m_observersLock;
    std::vector<Entry_t> m_observers;
};

}  // namespace AsyncExchangeClient

class IAsyncExchangeClient : public AsyncExchangeClient::StatusEventDispatcher {
public:
    // Tells the listeners Destroyed, then releases them (each owner once).
    ~IAsyncExchangeClient() override;

    // True while the client is connected and can carry exchanges.
    virtual bool IsBound() = 0;
    // Pings the server; returns its answer and throws when the ping fails.
    virtual utf_string call_ping_impl(long timeout, ywCore::event_handle_t event) = 0;
    // Sends one exchange and leaves it pending; throws on failure.
    virtual void begin_async_exchange(const utf_string& deviceId, const std::string& manifest,
                                      const std::vector<unsigned char>& data, long timeout,
                                      ywCore::event_handle_t event) = 0;
    // Waits up to timeout ms for the pending exchange, also waking on either
    // event. Returns (wait result, still pending); once the exchange has
    // ended, status is set (kRpcStatusAnswered with data holding the answer,
    // kRpcStatusNoData, kRpcStatusShutdown, or the failed wait's result).
    virtual std::pair<std::uint64_t, bool> poll_async_exchange(
        RPC_STATUS& status, ClientManifestExchangeData_ptr_t& data, long timeout,
        ywCore::event_handle_t wakeEvent, ywCore::event_handle_t shutdownEvent) = 0;
    // Asks the pending exchange to end without data; any thread may call it
    // while another polls.
    virtual bool RequestCancel() = 0;
    // As RequestCancel, logged at information level.
    virtual bool Abort() = 0;
    // Disconnects; IsBound is false afterwards.
    virtual void Unbind() = 0;

    // call_ping_impl, then Connected to every listener.
    utf_string ping(long timeout, ywCore::event_handle_t event);

protected:
    IAsyncExchangeClient() = default;
};

using IAsyncExchangeClient_ptr_t = std::shared_ptr<IAsyncExchangeClient>;

}  // namespace ywAsyncRpcCommon
