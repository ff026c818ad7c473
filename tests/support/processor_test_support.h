#pragma once
// Queue processors under test: a sink that records every event, a call
// controller that records its completion, and exchanges between a client
// processor and a server processor wired back to back, as the transports
// carry them (manifest as XML text, chunk as bytes).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "exchange_steps.h"
#include "queue_test_support.h"

namespace rpctest {

// One event a sink saw.
struct SinkEvent {
    SinkEvent(std::string k, std::string d) : kind(std::move(k)), device(std::move(d)) {}
    std::string kind;  // "send", "receive", "connect", "disconnect"
    std::string device;
    int status = -1;
    std::int64_t code = 0;
    std::string message;
    std::string sessionId;
    byte_vector_t bytes;
    RpcCallContext_ptr_t context;
};

class RecordingSink : public IQueueProcessorEvent {
public:
    void OnSendComplete(QueueProcessor&, const utf_string& device,
                        const SessionResult_t& result) override {
        Record("send", device, result);
    }
    void OnReceiveComplete(QueueProcessor&, const utf_string& device,
                           const SessionResult_t& result) override {
        Record("receive", device, result);
    }
    void OnClientDisconnect(QueueProcessor&, const utf_string& device,
                            const ClientInfo_t&) override {
        Add(SinkEvent{"disconnect", device});
    }
    void OnClientConnect(QueueProcessor&, const utf_string& device, const ClientInfo_t&) override {
        Add(SinkEvent{"connect", device});
    }
    void OnWakeup(QueueProcessor&, DWORD, ywCore::IEasyThread::counter_t) override { ++wakeups; }

    std::vector<SinkEvent> Events() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    std::vector<SinkEvent> Of(const std::string& kind) {
        std::vector<SinkEvent> found;
        for (const auto& event : Events()) {
            if (event.kind == kind) found.push_back(event);
        }
        return found;
    }
    // Waits until the condition on the events holds; false at the deadline.
    template <class Condition>
    bool WaitFor(Condition condition,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, deadline, [&] { return condition(m_events); });
    }

    std::atomic<int> wakeups{0};

protected:
    void Record(const char* kind, const utf_string& device, const SessionResult_t& result) {
        SinkEvent event(kind, device);
        event.status = result.GetStatus();
        event.code = result.GetErrorCode();
        event.message = result.GetErrorMessage();
        if (result.GetEntry()) event.sessionId = result.GetEntry()->GetSessionId();
        event.bytes = BytesOf(result);
        event.context = result.GetContext();
        Add(std::move(event));
    }
    void Add(SinkEvent event) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_events.push_back(std::move(event));
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<SinkEvent> m_events;
};

inline std::size_t CountOf(const std::vector<SinkEvent>& events, const std::string& kind) {
    std::size_t n = 0;
    for (const auto& event : events) n += event.kind == kind ? 1 : 0;
    return n;
}

// A transport binding that records how its call was completed.
class TestCall : public ServerCallController_t {
public:
    explicit TestCall(const IServerCallData_ptr_t& data = nullptr)
        : ServerCallController_t(nullptr, data, 0, false) {}
    void CompleteAsync(error_status_t status, bool abort) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_completions;
            m_status = status;
            m_abort = abort;
        }
        m_changed.notify_all();
    }
    error_status_t QueryCallStatus() override { return transportStatus.load(); }

    bool WaitCompleted(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, deadline, [&] { return m_completions != 0; });
    }
    int Completions() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_completions;
    }
    error_status_t CompletedStatus() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_status;
    }
    bool CompletedAbort() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_abort;
    }

    std::atomic<error_status_t> transportStatus{kCallStillPending};

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_completions = 0;
    error_status_t m_status = 0;
    bool m_abort = false;
};

// A server exchange whose output buffer it owns itself.
struct ServerExchange {
    ServerExchange(const utf_string& device, const utf_string& manifest,
                   const byte_vector_t& bytes = byte_vector_t())
        : data(std::make_shared<ServerExchangeData_t>(device, manifest, &reply.Get())) {
        if (!bytes.empty()) data->GetInputData().Write(0, bytes);
    }
    ExchangeBuffer_t reply;
    std::shared_ptr<ServerExchangeData_t> data;
};

// The server's view of the client and the client's view of the server.
constexpr const char* kClientId = "client-1";
constexpr const char* kServerId = "server-1";

// The client's side of the start of an exchange, its results reported.
inline void ClientRequest(QueueProcessor& client, QueueManifest_t& request, byte_vector_t& bytes) {
    ClientRequestTo(client, kServerId, request, bytes);
}

// One exchange through the four steps, each side reporting as a transport
// does; the tampers change the request or the answer on the wire.
inline void StepExchange(QueueProcessor& client, QueueProcessor& server,
                         const ManifestTamper_t& request = nullptr,
                         const ManifestTamper_t& reply = nullptr) {
    ExchangeSteps(client, kServerId, server, kClientId, request, reply);
}

// One exchange through ProcessSyncCall, carried in the two exchange objects;
// the server knows the client as clientId.
inline void SyncExchange(QueueProcessor& client, ServerQueueProcessorImpl& server,
                         const RpcCallContext_ptr_t& context = nullptr,
                         const utf_string& clientId = kClientId) {
    QueueManifest_t request;
    byte_vector_t requestBytes;
    ClientRequest(client, request, requestBytes);

    ServerExchange exchange(clientId, request.ToXml(), requestBytes);
    server.ProcessSyncCall(*exchange.data, context);

    ClientExchangeData_t answer;
    answer.SetCommand(exchange.reply.Get().command,
                      static_cast<std::size_t>(exchange.reply.Get().commandSize));
    answer.SetData(exchange.reply.Get().data,
                   static_cast<std::size_t>(exchange.reply.Get().dataSize));
    SessionResults_t results;
    client.ProcessClientOutput(kServerId, answer, results);
    client.OnReceiveComplete(kServerId, results);
}

// A started server processor with a small pool, stopped at the end.
struct StartedServer {
    StartedServer() { server.Start(); }
    ~StartedServer() { server.Stop(5000); }
    ServerQueueProcessorImpl server{"TestQP", 1, 4, 1000};
};

// A client processor and a server processor that a test joins through the
// exchange steps, each reporting to a recording sink; the server's sink type
// is the test's choice.
template <class ServerSink = RecordingSink>
class ProcessorPairTest : public RpcTest {
protected:
    void SetUp() override {
        RpcTest::SetUp();
        client.AddEvent(clientSink);
        server.AddEvent(serverSink);
    }
    void TearDown() override {
        client.Stop(1000);
        server.Stop(1000);
        RpcTest::TearDown();
    }

    ClientQueueProcessorImpl client{"ClientQP"};
    ServerQueueProcessorImpl server{"ServerQP", 1, 4, 1000};
    std::shared_ptr<RecordingSink> clientSink = std::make_shared<RecordingSink>();
    std::shared_ptr<ServerSink> serverSink = std::make_shared<ServerSink>();
};

}  // namespace rpctest
