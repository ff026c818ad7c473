#pragma once
// The reconnecting client loop under every connection to the server: it
// makes an exchange client, pings it once, then moves one peer's send and
// receive queues through it in long-poll exchanges until it is told to
// stop. A failed client is unbound, the loop pauses, hands the client over
// for delayed disposal and makes a new one.
//
// The loop knows neither transport nor server: a subclass supplies the
// client, the queue processor, the poll and reconnect times and the
// disposal of given-up clients.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "AsyncRpcCommon/processors/AsyncExchangeClient.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "core/base/types.h"
#include "core/errors/ExceptionGuard.h"
#include "core/threading/RecursiveMutex.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/threadwork.h"

namespace ProvisionClientLib {

// What a subclass tells the loop; asked anew at every use.
class IAsyncRpcClientLoop {
public:
    // The time-out of every ping, begin and poll of the client.
    virtual std::int64_t GetClientPoll_ms() = 0;
    // The pause after a failure.
    virtual std::int64_t GetReconnectTimeout_ms() = 0;
    // The processor whose queues for the server ID the loop moves.
    virtual ywAsyncRpcCommon::QueueProcessor& GetQueueProcessor() = 0;

protected:
    // Never deleted through this interface.
    ~IAsyncRpcClientLoop() = default;
};

class AsyncRpcClientLoopImpl : public IAsyncRpcClientLoop, public ywCore::threadwork {
public:
    // A client with the server ID it serves and the target it dialled; no
    // client when nothing could be made now.
    struct ManufactureResult_t {
        ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t client;
        utf_string serverId;
        ConnectionTarget_t target;
    };

    // clientId is the identity sent with every exchange.
    explicit AsyncRpcClientLoopImpl(const utf_string& clientId);
    // Releases the members only: the client is neither unbound nor disposed.
    ~AsyncRpcClientLoopImpl() override;

    // Runs Loop. A stop requested before it starts is kept: the loop then
    // ends at once and makes no client (an owner that replaces its loops
    // must not find a stopped one running beside the new ones).
    void execute() override;

    // Any thread: sets the stop flag, wakes the loop's pauses, cancels the
    // current client's pending exchange and, with disposeClient, hands the
    // client to DisposeFailedClient at once (the loop keeps its reference).
    void RequestStop(bool disposeClient);

    ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t GetClient();
    // By identity; status receivers ignore clients the loop gave up.
    bool IsCurrentClient(const ywAsyncRpcCommon::IAsyncExchangeClient* client);
    ConnectionTarget_t GetConnectionTarget();
    utf_string GetDeviceID();
    utf_string GetServerId();
    // "(client ID) -> (server ID) address:port", as every log line names it.
    utf_string GetClientId();
    // Seconds on the process stopwatch.
    double GetLastActivityTime();
    void UpdateLastActivityTime();
    // Seconds since the loop last showed activity; a stalled loop grows it.
    double GetIdleTime();

protected:
    // Called once a failure has been handled (the client unbound or
    // aborted), before the reconnect pause. guard may be null.
    virtual void OnException(const utf_char* operation, HRESULT code,
                             se_exception_initializer* guard);
    // Makes and starts a new client, or returns none when none can be made
    // now.
    virtual ManufactureResult_t ManufactureAsyncClient() = 0;
    // Takes a client the loop gives up.
    virtual void DisposeFailedClient(
        const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t& client) = 0;

    // The shutdown event of the pool that runs the loop.
    ywCore::event_handle_t GetShutdownEvent();
    // The queue processor's send-queue event for the server ID.
    ywCore::event_handle_t GetSendQueueEvent();
    // Takes the client out of the loop and hands it to DisposeFailedClient.
    void DisposeClient();
    // Stores a result that holds a client and returns the client; a result
    // without one changes nothing and gives an empty pointer.
    ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t SetClient(const ManufactureResult_t& result);
    // The pause after a failure: the reconnect time-out, at least
    // kMinReconnectPauseMs, ended early by a stop or the pool's shutdown.
    void NeverRescheduleJustSleepAWhile();
    // Returns when the loop stops.
    void Loop();

private:
    // Waits up to ms on the stop event and the pool's shutdown event; a
    // failed wait throws.
    void PauseFor(std::int64_t ms, const utf_char* caller);
    // One begin phase and its poll passes; false when a failure is left
    // recorded in the guard for the end of the iteration.
    enum class PhaseResult_t { Done, Restart, Failed };
    PhaseResult_t Exchange(const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t& client, long pollMs,
                           se_exception_initializer& guard);

    std::atomic<std::int64_t> m_stop{0};
    // Set by RequestStop, never reset: pauses wake on it.
    ywCore::manualresetevent m_stopEvent;
    ywCore::RecursiveMutex m_stateLock;
    ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t m_client;
    // A stop asked for the client to be handed over (state lock).
    bool m_disposeOnStop = false;
    const utf_string m_clientId;
    utf_string m_serverId;
    ConnectionTarget_t m_target;
    ywCore::RecursiveMutex m_activityLock;
    double m_lastActivity;
    // Loop thread only: the last call the loop cancelled for waiting data
    // was followed by the next exchange without the pause, and no exchange
    // has carried data since.
    bool m_pauseSkipped = false;
};

}  // namespace ProvisionClientLib
