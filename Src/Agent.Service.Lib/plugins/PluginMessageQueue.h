#pragma once
// The messages that wait for one plug-in to register, in the order they
// came, without a thread of their own: each is a delivery that is called
// once, with a usage reference of the registered process when the plug-in
// has registered, or with the error that ended its wait.
//
// While a message waits, or while waiting ones are handed on, a new message
// queues behind them, so that the plug-in gets its messages in order; a
// delivery that hands its message to other threads returns an event that is
// set once the message is queued for the plug-in, and the next message is
// handed on only then. While any message waits the queue holds one count of
// the plug-in's usage counter, so that the plug-in counts as used meanwhile.
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "Agent.Service.Lib/plugins/WorkerProcessProxy.h"
#include "core/base/types.h"
#include "core/threading/AtomicCounter.h"
#include "core/threading/ResetEvents.h"

class PluginMessageQueue {
public:
    // The way on of one message: a proxy and no error, or an error and no
    // proxy (null). Returns the event after which the next message may be
    // handed on, or none.
    using Delivery_t = std::function<ywCore::event_handle_t(const WorkerProcessProxy_t* proxy,
                                                            const std::exception_ptr& error)>;
    // Makes the delivery of a message that must wait; not called for one
    // that goes on at once, so that the common case copies nothing.
    using DeliveryMaker_t = std::function<Delivery_t()>;
    // The usage reference a delivery gets, made when it is handed on.
    using ProxyMaker_t = std::function<WorkerProcessProxy_t(bool notify)>;
    // The error of a message whose wait ended, from its own wait time.
    using ErrorMaker_t = std::function<std::exception_ptr(DWORD timeoutMs)>;

    enum class Admission_t {
        // Nothing waits and the plug-in is ready: the caller goes on at once.
        kReady,
        // The delivery waits.
        kQueued,
        // As many messages wait as the queue takes; nothing was queued.
        kFull,
    };

    PluginMessageQueue(std::size_t limit, std::shared_ptr<ywCore::AtomicCounter_t> usage);
    PluginMessageQueue(const PluginMessageQueue&) = delete;
    PluginMessageQueue& operator=(const PluginMessageQueue&) = delete;

    // ready is asked under the queue's lock, so that a registration that
    // hands on the waiting messages right after it became ready cannot miss
    // one queued meanwhile. deadline: the monotonic time in seconds at which
    // the wait ends; timeoutMs: the wait, for the error text.
    Admission_t Admit(const std::function<bool()>& ready, const DeliveryMaker_t& makeDelivery,
                      bool notify, double deadline, DWORD timeoutMs);
    // Hands every waiting message on in order, each with a new proxy, each
    // after the event of the one before (waited for up to stepWaitMs; after
    // one such wait ends without it, the rest are handed on without waits);
    // messages admitted meanwhile are handed on by the same call. A call
    // made while another is handing on returns at once: that one goes on.
    void Drain(const ProxyMaker_t& makeProxy, DWORD stepWaitMs);
    // Ends, in order, the waits whose deadline is not after now; returns how
    // many it ended.
    std::size_t Expire(double now, const ErrorMaker_t& makeError);
    // Ends every wait with the error.
    void FailAll(const ErrorMaker_t& makeError);

    std::size_t Size() const;
    std::size_t Limit() const { return m_limit; }

private:
    struct Entry_t {
        Delivery_t delivery;
        bool notify = false;
        double deadline = 0;
        DWORD timeoutMs = 0;
    };
    // Drops the usage count once nothing waits; under the lock.
    void ReleaseWhenEmpty_nolock();

    const std::size_t m_limit;
    const std::shared_ptr<ywCore::AtomicCounter_t> m_usageCounter;
    mutable std::mutex m_lock;
    std::deque<Entry_t> m_entries;
    bool m_draining = false;
    ywCore::AutoAtomicCounter_t m_usage;
};
