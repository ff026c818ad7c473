#pragma once
// Moves data objects to and from peer devices. Per device a send queue and a
// receive queue of sessions, created on first use; exchanges with the peer
// (the four exchange steps) move at most one chunk each way. A cache of the
// peers heard from recently, event sinks told of finished sessions, connects,
// disconnects and wake-ups, and a thread of its own that expires silent
// peers, idle sessions and idle queues.
//
// Locks: queues, events and clients, never two at once; a session queue's
// lock only after the queues lock. Sinks are never called under any of them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "AsyncRpcCommon/data/DataCreator.h"
#include "AsyncRpcCommon/data/DataExchange.h"
#include "AsyncRpcCommon/exchange/ManifestExchangeData.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"
#include "core/base/types.h"
#include "core/text/lessiPred.h"
#include "core/threading/EasyThread.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

class QueueProcessor;

// One entry of the connected-client cache.
struct ClientInfo_t {
    using client_data_t = std::shared_ptr<void>;

    // Seen now.
    ClientInfo_t();
    explicit ClientInfo_t(double seen) : time(seen) {}

    const client_data_t& GetClientData() const { return clientData; }
    // Returns the previous data.
    client_data_t SetClientData(const client_data_t& data);

    // Process seconds when the peer was last seen.
    double time;
    client_data_t clientData;
};

class IQueueProcessorEvent {
public:
    virtual ~IQueueProcessorEvent() = default;
    virtual void OnSendComplete(QueueProcessor& processor, const utf_string& deviceId,
                                const SessionResult_t& result) = 0;
    virtual void OnReceiveComplete(QueueProcessor& processor, const utf_string& deviceId,
                                   const SessionResult_t& result) = 0;
    virtual void OnClientDisconnect(QueueProcessor& processor, const utf_string& deviceId,
                                    const ClientInfo_t& info) = 0;
    virtual void OnClientConnect(QueueProcessor& processor, const utf_string& deviceId,
                                 const ClientInfo_t& info) = 0;
    virtual void OnWakeup(QueueProcessor& processor, DWORD waitResult,
                          ywCore::IEasyThread::counter_t counter) = 0;
};
using IQueueProcessorEvent_ptr_t = std::shared_ptr<IQueueProcessorEvent>;

class QueueProcessor : private ywCore::EasyThreadImpl {
public:
    using counter_t = ::ywCore::IEasyThread::counter_t;
    using Sessions_t = std::map<utf_string, SessionQueue_ptr_t, zv::string::lessiPred>;
    using TimeoutSessions_t = std::map<utf_string, SessionResults_t, zv::string::lessiPred>;
    using ConnectedClients_t = std::map<utf_string, ClientInfo_t, zv::string::lessiPred>;
    // Ordered by the sink's address.
    using Events_t = std::set<IQueueProcessorEvent_ptr_t>;
    // Picks the wanted peer among the connected ones, if it is there.
    using FindClient_t = std::function<std::pair<bool, utf_string>(const ConnectedClients_t&)>;

    static constexpr double kDefaultSendQueueTimeout = 3600.0;
    static constexpr double kDefaultReceiveQueueTimeout = 300.0;
    static constexpr double kDefaultClientCacheTimeout = 300.0;
    static constexpr DWORD kDefaultThreadWaitTimeout = 30000;
    // The least time Stop gives the thread.
    static constexpr DWORD kMinStopMs = 100;
    // How long the destructor waits for a thread that still runs.
    static constexpr DWORD kDestructorStopMs = 30000;

    // The thread is not started.
    explicit QueueProcessor(const utf_string& name);
    // Stops a thread that still runs; owners call Stop first.
    ~QueueProcessor() override;

    QueueProcessor(const QueueProcessor&) = delete;
    QueueProcessor& operator=(const QueueProcessor&) = delete;

    using EasyThreadImpl::GetThreadId;
    using EasyThreadImpl::IsRunning;
    using EasyThreadImpl::Wakeup;

    // 1 when the thread was started, 0 when it ran already.
    virtual int Start();
    // Drops every queue without reporting its sessions and stops the thread
    // within the time-out (at least 100 ms); the thread's stop result.
    virtual DWORD Stop(DWORD timeoutMs);
    virtual bool IsServer() const { return false; }

    virtual bool ProcessClientInput(const utf_string& deviceId, QueueManifest_t& manifest,
                                    byte_vector_t& bytes, SessionResults_t& results);
    virtual bool ProcessClientOutput(const utf_string& deviceId, IManifestExchangeData_t& exchange,
                                     SessionResults_t& results);

    // Queues the data object for the device; returns its data (session) id.
    // A property key that cannot be an XML element name throws
    // w32_exception 22 and queues nothing.
    virtual utf_string Send(const utf_string& deviceId, const IDataExchange_ptr_t& data);
    virtual bool CancelSend(const utf_string& deviceId, const utf_string& dataId,
                            SessionResults_t& results);
    // The task layer's name for CancelSend.
    bool CancelSendSession(const utf_string& deviceId, const utf_string& dataId,
                           SessionResults_t& results) {
        return CancelSend(deviceId, dataId, results);
    }
    // Report the results to every sink, one by one; the list ends empty.
    // Returns how many results there were.
    virtual std::size_t OnSendComplete(const utf_string& deviceId, SessionResults_t& results);
    virtual std::size_t OnReceiveComplete(const utf_string& deviceId, SessionResults_t& results);
    virtual void NotifyClientDisconnect(const utf_string& deviceId, const ClientInfo_t& info);
    virtual void NotifyClientConnect(const utf_string& deviceId, const ClientInfo_t& info);
    virtual std::size_t RemoveAllSendSessions(const utf_string& deviceId, SessionResults_t& results,
                                              int status, std::int64_t errorCode,
                                              const utf_string& message);
    virtual std::size_t RemoveAllReceiveSessions(const utf_string& deviceId,
                                                 SessionResults_t& results, int status,
                                                 std::int64_t errorCode, const utf_string& message);
    virtual std::size_t CancelSendSessions(const utf_string& deviceId, int status,
                                           std::int64_t errorCode, const utf_string& message);
    virtual std::size_t CancelReceiveSessions(const utf_string& deviceId, int status,
                                              std::int64_t errorCode, const utf_string& message);
    // False when the sink was registered already.
    virtual bool AddEvent(const IQueueProcessorEvent_ptr_t& sink);
    // True when the sink was registered.
    virtual bool RemoveEvent(const IQueueProcessorEvent_ptr_t& sink);
    // A new default data creator on every call.
    virtual IDataCreator_ptr_t GetDataCreator();
    virtual std::size_t GetClientCount();
    // Empties the map, copies the cache into it, returns the count.
    virtual std::size_t GetConnectedClients(ConnectedClients_t& clients);
    // True when the device was in the cache and has been removed.
    virtual bool DisconnectClient(const utf_string& deviceId);
    // Records that the peer was seen now; a new peer is announced. A new
    // peer past the bound on devices throws w32_exception 27.
    virtual void AddCache(const utf_string& deviceId);
    virtual bool IsClientConnected(const utf_string& deviceId);
    virtual bool GetClientInfo(const utf_string& deviceId, ClientInfo_t& info);
    // Hook after Send; nothing here.
    virtual void OnDataQueued(const utf_string& deviceId, const utf_string& dataId);
    virtual SessionQueue_ptr_t CreateSendQueue(const utf_string& deviceId);
    virtual SessionQueue_ptr_t CreateReceiveQueue(const utf_string& deviceId);
    virtual void OnSendQueueCreated(const utf_string& deviceId, const SessionQueue_ptr_t& queue);
    virtual void OnReceiveQueueCreated(const utf_string& deviceId, const SessionQueue_ptr_t& queue);
    virtual void CheckClients();
    virtual std::size_t ExpireClients(ConnectedClients_t& removed);
    virtual std::size_t GetExpiredClients(ConnectedClients_t& expired);
    virtual bool CanExpireClient(const utf_string& deviceId, const ClientInfo_t& info);

    // The exchange steps; each appends the sessions it ends to the results.
    // A chunk (or a read error) was put into the manifest.
    bool ClientInput(const utf_string& deviceId, QueueManifest_t& manifest, byte_vector_t& bytes,
                     SessionResults_t& results);
    // The receive queue stored something and has a new confirmation.
    bool ClientOutput(const utf_string& deviceId, const QueueManifest_t& manifest, const BYTE* data,
                      std::size_t size, SessionResults_t& results);
    bool ServerInput(const utf_string& deviceId, const QueueManifest_t& manifest,
                     const byte_vector_t& bytes, SessionResults_t& results);
    // A confirmation or a chunk was put into the manifest.
    bool ServerOutput(const utf_string& deviceId, QueueManifest_t& manifest, byte_vector_t& bytes,
                      SessionResults_t& results);

    // The device's queue, created when missing (within the bound on
    // devices, see GetQueue).
    SessionQueue_ptr_t GetSendQueue(const utf_string& deviceId);
    SessionQueue_ptr_t GetReceiveQueue(const utf_string& deviceId);
    std::size_t GetSendQueueSize(const utf_string& deviceId);
    bool HasSendData(const utf_string& deviceId);
    ywCore::event_handle_t GetSendQueueEvent(const utf_string& deviceId);
    std::size_t GetEvents(Events_t& sinks);

    // Returns (found, previous data) and (found, data); (false, empty) for a
    // device not in the cache.
    std::pair<bool, ClientInfo_t::client_data_t> SetClientData(
        const utf_string& deviceId, const ClientInfo_t::client_data_t& data);
    std::pair<bool, ClientInfo_t::client_data_t> GetClientData(const utf_string& deviceId);
    // Waits until a peer (the one the filter picks, or any) is connected, the
    // time-out ends, Stop is called or the extra event is signalled; returns
    // the number of connected clients at the last look.
    std::size_t WaitConnectedClients(ConnectedClients_t& clients, const FindClient_t& filter,
                                     DWORD timeoutMs,
                                     const ywCore::event_handle_t& extraEvent = nullptr);

    // Settings; every setter returns the value it replaced.
    double GetSendQueueTimeout();
    double SetSendQueueTimeout(double seconds);
    double GetReceiveQueueTimeout();
    double SetReceiveQueueTimeout(double seconds);
    double GetClientCacheTimeout();
    double SetClientCacheTimeout(double seconds);
    DWORD GetThreadWaitTimeout();
    DWORD SetThreadWaitTimeout(DWORD milliseconds);

    const utf_string& GetName() const { return m_name; }
    // The event that ends throttle waits and WaitConnectedClients on Stop.
    ywCore::event_handle_t GetStopEvent() const { return m_stopEvent.GetHandle(); }

    // The expiry pass over one queue map: sessions untouched since the moment
    // end with the time-out status (collected per device), and queues idle
    // since the moment are dropped. Caller holds the queues lock.
    static void SessionsTimeout(double expiredMoment, Sessions_t& queues,
                                TimeoutSessions_t& timedOut);

protected:
    // Tells each sink of each result in turn (each call guarded); the list
    // ends empty. Returns how many results there were.
    std::size_t OnSessionComplete(const Events_t& sinks, bool send, const utf_string& deviceId,
                                  SessionResults_t& results);
    // Send without the server's wake-up.
    utf_string SendImpl(const utf_string& deviceId, const IDataExchange_ptr_t& data);
    // Caller holds the clients lock; true when the entry is new.
    bool AddCacheImpl(const utf_string& deviceId, const ClientInfo_t& info);
    bool RemoveFromClientCache(const utf_string& deviceId, ConnectedClients_t& removed);
    void NotifyClientsChanged(const utf_string& deviceId, const ClientInfo_t& info);
    void NotifyClientsDisconnected(const ConnectedClients_t& removed);
    void NotifyWakeup(DWORD waitResult, counter_t counter);
    // Calls each sink of a copy of the set, no lock held, each call guarded.
    void ForEachSink(const std::function<void(IQueueProcessorEvent&)>& call);
    static void CallSinks(const Events_t& sinks,
                          const std::function<void(IQueueProcessorEvent&)>& call);
    void CheckQueueTimeouts();
    void CheckSendTimeouts();
    void CheckReceiveTimeouts();
    std::recursive_mutex& ClientsLock() { return m_clientsLock; }

    // The thread.
    void OnWakeup(DWORD waitResult, counter_t counter) override;
    DWORD GetWaitTimeout(counter_t counter) override;
    utf_string GetThreadName() override { return m_name; }
    bool StartProcessorThread();
    DWORD StopProcessorThread(DWORD timeoutMs) { return StopThread(timeoutMs); }
    void SetStopEvent() { m_stopEvent.set(); }

private:
    using QueueFactory_t = SessionQueue_ptr_t (QueueProcessor::*)(const utf_string&);
    using QueueCreated_t = void (QueueProcessor::*)(const utf_string&, const SessionQueue_ptr_t&);
    // A new device's queue past the bound on devices throws w32_exception
    // 27 (RefuseNewDevice).
    SessionQueue_ptr_t GetQueue(Sessions_t& queues, const utf_string& deviceId,
                                QueueFactory_t create, QueueCreated_t created);
    // The device's queue; empty when it has none.
    SessionQueue_ptr_t FindQueue(Sessions_t& queues, const utf_string& deviceId);
    // The device's send and receive queues, looked up under one lock; each
    // empty when the device has none.
    struct DeviceQueues_t {
        SessionQueue_ptr_t send;
        SessionQueue_ptr_t receive;
    };
    DeviceQueues_t FindQueues(const utf_string& deviceId);
    // Logs a warning and throws w32_exception 27.
    [[noreturn]] static void RefuseNewDevice(const utf_string& deviceId, std::size_t most);
    // The confirmation of what the receive queue got and the send queue's
    // next chunk; (hasConfirmation, hasInput).
    std::pair<bool, bool> OutgoingStep(const utf_string& deviceId, QueueManifest_t& manifest,
                                       byte_vector_t& bytes, SessionResults_t& results);
    // The peer's confirmation and chunk; (gotConfirmation, hasInput).
    std::pair<bool, bool> IncomingStep(const utf_string& deviceId, const QueueManifest_t& manifest,
                                       const BYTE* data, std::size_t size,
                                       SessionResults_t& results);
    void ReportTimeouts(TimeoutSessions_t& timedOut, bool send);

    std::recursive_mutex m_queuesLock;
    Sessions_t m_sendQueues;
    Sessions_t m_receiveQueues;
    double m_sendQueueTimeout = kDefaultSendQueueTimeout;
    double m_receiveQueueTimeout = kDefaultReceiveQueueTimeout;
    std::recursive_mutex m_eventsLock;
    Events_t m_events;
    std::recursive_mutex m_clientsLock;
    ConnectedClients_t m_clients;
    double m_clientCacheTimeout = kDefaultClientCacheTimeout;
    // One wake event per thread inside WaitConnectedClients: a change wakes
    // every waiter, not just one of them.
    void WakeClientWaiters();
    std::mutex m_clientWaitersLock;
    std::set<ywCore::autoresetevent*> m_clientWaiters;
    ywCore::manualresetevent m_stopEvent{false};
    const utf_string m_name;
};

// The client side: adds nothing to the base.
class ClientQueueProcessorImpl : public QueueProcessor {
public:
    using QueueProcessor::QueueProcessor;
};

}  // namespace ywAsyncRpcCommon
