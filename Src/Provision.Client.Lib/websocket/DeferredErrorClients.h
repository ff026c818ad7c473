#pragma once
// Exchange clients that have been given up are not destroyed on the thread
// that gives them up: they are unbound at once and kept until their keep
// time has passed, and a cleanup work that reschedules itself on a command
// scheduler releases them then (usually destroying them on its thread).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "AsyncRpcCommon/processors/AsyncExchangeClient.h"
#include "core/threading/CommandScheduler.h"
#include "core/threading/threadwork.h"

namespace ProvisionClientLib {

class DeferredErrorClients {
public:
    // Delays below kMinCleanupDelayMs are used as that bound.
    explicit DeferredErrorClients(std::int64_t scheduledTaskDelayMs);
    // Releases every client still held.
    ~DeferredErrorClients() = default;

    DeferredErrorClients(const DeferredErrorClients&) = delete;
    DeferredErrorClients& operator=(const DeferredErrorClients&) = delete;

    // Stores the delay (raised to kMinCleanupDelayMs) for the next
    // scheduling on; the run already scheduled keeps its time. Returns the
    // delay stored before.
    std::int64_t SetScheduledTaskDelay_ms(std::int64_t delayMs);
    std::int64_t GetScheduledTaskDelay_ms() const { return m_delayMs.load(); }
    double GetScheduledTaskDelay_s() const { return m_delayMs.load() / 1000.0; }

    // Unbinds the client and keeps it until now + seconds; a client already
    // held gets the new expiry (earlier or later). An empty pointer is
    // ignored.
    void Submit(const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t& client, double seconds);
    // Releases the clients whose expiry is not after the moment (process
    // stopwatch seconds); returns how many were counted as disposed.
    std::size_t DisposeExpired(double moment);
    // For the owner's stop: unbinds every client held, expired or not (a
    // transport client's unbind ends its connection and joins its I/O
    // thread, which may still be in a handshake), then releases them all.
    // Returns how many were held.
    std::size_t StopAll();
    // The number of clients held.
    std::size_t Count();

private:
    using Entry_t = std::pair<double, ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t>;

    std::atomic<std::int64_t> m_delayMs;
    std::recursive_mutex m_lock;
    std::map<const ywAsyncRpcCommon::IAsyncExchangeClient*, Entry_t> m_clients;
};

// One cleanup run: disposes what has expired while the scheduler's pool is
// started, then schedules the next run. The scheduler and the clients must
// outlive every scheduled run.
class ClientsCleanupThreadFunc_t : public ywCore::threadwork {
public:
    // Schedules one run after the clients' current delay; false (nothing
    // scheduled, the chain ends) when the scheduler's pool is not started.
    static bool Make(ywCore::ICommandScheduler& scheduler, DeferredErrorClients& clients);

    ClientsCleanupThreadFunc_t(ywCore::ICommandScheduler& scheduler, DeferredErrorClients& clients);
    ~ClientsCleanupThreadFunc_t() override;

    void execute() override;

private:
    ywCore::ICommandScheduler& m_scheduler;
    DeferredErrorClients& m_clients;
};

}  // namespace ProvisionClientLib
