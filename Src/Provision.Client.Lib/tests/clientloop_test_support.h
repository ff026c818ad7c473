#pragma once
// The reconnecting client loop under test: a scripted exchange client whose
// exchanges are answered by a real server queue processor's ProcessSyncCall,
// so that data moves between the loop's client queue processor and the
// server processor in one process, and a loop over it that writes every
// call of interest into one journal.
//
// The scripted client holds an exchange that neither carries nor receives
// anything, as the server does with a long poll: the exchange ends when the
// server has data for the client, when it is cancelled, or when the poll
// time runs out.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/exchange/ExchangeBuffer.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/processors/AsyncExchangeClient.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "Provision.Client.Lib/websocket/AsyncRpcClientLoop.h"
#include "core/errors/exceptions.h"
#include "core/threading/ThreadpoolDynamic.h"

namespace looptest {

using ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t;
using ywAsyncRpcCommon::IAsyncExchangeClient;
using ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t;
using ywAsyncRpcCommon::QueueManifest_t;
using ywAsyncRpcCommon::ServerQueueProcessorImpl;

constexpr const char* kClientId = "client-1";
constexpr const char* kServerId = "server-1";

// Calls and events in the order they happened, from every thread.
class Journal {
public:
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_entries.push_back(entry);
    }
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_entries;
    }
    std::size_t Count(const std::string& entry) {
        std::size_t n = 0;
        for (const auto& e : Entries()) n += e == entry ? 1 : 0;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_entries.clear();
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_entries;
};

// The client of one connection, answered by the server processor.
class ScriptedClient : public IAsyncExchangeClient {
public:
    ScriptedClient(ServerQueueProcessorImpl& server, Journal& journal)
        : m_server(server), m_journal(journal) {}

    // Script: which call throws, and a status a completed poll reports
    // without a response (-1: none, the exchange runs normally).
    std::atomic<bool> failPing{false};
    std::atomic<bool> failBegin{false};
    std::atomic<bool> failPoll{false};
    std::atomic<long> forcedStatus{-1};
    std::atomic<int> exchanges{0};
    // True while a poll waits on an exchange that has no answer yet.
    std::atomic<bool> waitingHeld{false};
    // Runs inside every ping, before it answers.
    std::function<void()> duringPing;

    bool IsBound() override { return m_bound.load(); }
    utf_string call_ping_impl(long /*timeout*/, ywCore::event_handle_t /*event*/) override {
        m_journal.Add("ping");
        if (duringPing) duringPing();
        if (failPing.load()) throw w32_exception("ping refused", 111);
        return "ok";
    }
    void begin_async_exchange(const utf_string& deviceId, const std::string& manifest,
                              const std::vector<unsigned char>& data, long /*timeout*/,
                              ywCore::event_handle_t /*event*/) override {
        m_journal.Add("begin");
        if (failBegin.load()) throw w32_exception("begin refused", 104);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_deviceId = deviceId;
            m_state = 1;
            m_answer.reset();
        }
        m_ended.reset();
        ++exchanges;
        Deliver(manifest, data);
    }
    std::pair<std::uint64_t, bool> poll_async_exchange(
        RPC_STATUS& status, ClientManifestExchangeData_ptr_t& data, long timeout,
        ywCore::event_handle_t wakeEvent, ywCore::event_handle_t shutdownEvent) override {
        m_journal.Add("poll");
        if (failPoll.load()) throw w32_exception("poll broke", 71);
        if (forcedStatus.load() >= 0) {
            status = forcedStatus.load();
            return {0, false};
        }
        utf_string deviceId;
        bool held = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_state == 0) return {WAIT_FAILED, false};
            deviceId = m_deviceId;
            held = m_state == 1 && !m_answer;
        }
        // A held exchange fetches what the server has meanwhile; one that has
        // its answer already leaves the rest to the next exchange.
        if (held && m_server.HasSendData(deviceId))
            Deliver(QueueManifest_t{"1.0", {}, {}}.ToXml(), {});
        std::vector<ywCore::event_handle_t> handles{m_ended.GetHandle(), wakeEvent,
                                                    m_server.GetSendQueueEvent(deviceId)};
        if (shutdownEvent) handles.push_back(shutdownEvent);
        waitingHeld.store(held);
        const DWORD wr = ywCore::WaitForMultipleEvents(handles.size(), handles.data(), false,
                                                       static_cast<DWORD>(timeout));
        waitingHeld.store(false);
        std::lock_guard<std::mutex> lock(m_lock);
        switch (wr) {
            case 0:
                status = m_state == 2 ? ywAsyncRpcCommon::kRpcStatusNoData
                                      : ywAsyncRpcCommon::kRpcStatusAnswered;
                if (m_state != 2) data = m_answer;
                m_state = 0;
                return {0, false};
            case 1:
                return {WAIT_TIMEOUT, true};
            case 2:
                // The server has something now; the next poll fetches it.
                return {WAIT_TIMEOUT, true};
            case 3:
                status = ywAsyncRpcCommon::kRpcStatusShutdown;
                m_state = 0;
                return {3, false};
            case WAIT_TIMEOUT:
                m_state = 2;
                m_ended.set();
                return {WAIT_TIMEOUT, true};
            default:
                status = static_cast<RPC_STATUS>(wr);
                m_state = 0;
                return {wr, false};
        }
    }
    bool RequestCancel() override {
        m_journal.Add("cancel");
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_state == 1 && !m_answer) {
            m_state = 2;
            m_ended.set();
        }
        return true;
    }
    bool Abort() override {
        m_journal.Add("abort");
        std::lock_guard<std::mutex> lock(m_lock);
        m_state = 2;
        m_ended.set();
        return true;
    }
    void Unbind() override {
        m_journal.Add("unbind");
        m_bound.store(false);
    }

private:
    // Hands the request to the server; an answer that carries anything
    // ends the exchange, an empty one leaves it held.
    void Deliver(const std::string& manifest, const std::vector<unsigned char>& data) {
        utf_string deviceId;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            deviceId = m_deviceId;
        }
        ywAsyncRpcCommon::ExchangeBuffer_t reply;
        ywAsyncRpcCommon::ServerExchangeData_t request(deviceId, manifest, &reply.Get());
        if (!data.empty()) request.GetInputData().Write(0, data);
        m_server.ProcessSyncCall(request, nullptr);

        auto answer = std::make_shared<ywAsyncRpcCommon::ClientExchangeData_t>();
        answer->SetCommand(reply.Get().command, static_cast<std::size_t>(reply.Get().commandSize));
        answer->SetData(reply.Get().data, static_cast<std::size_t>(reply.Get().dataSize));
        QueueManifest_t parsed;
        const auto found = parsed.FromXml(answer->GetManifest());
        if (!found.first && !found.second) return;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_state != 1) return;
            m_answer = answer;
        }
        m_ended.set();
    }

    ServerQueueProcessorImpl& m_server;
    Journal& m_journal;
    std::atomic<bool> m_bound{true};
    std::mutex m_lock;
    utf_string m_deviceId;
    int m_state = 0;  // 0 no exchange, 1 outstanding, 2 to end without data
    ClientManifestExchangeData_ptr_t m_answer;
    ywCore::manualresetevent m_ended;
};

// A loop whose subclass operations are recorded and scripted.
class TestLoop : public ProvisionClientLib::AsyncRpcClientLoopImpl {
public:
    using Configure_t = std::function<void(ScriptedClient&)>;

    TestLoop(ywAsyncRpcCommon::QueueProcessor& processor, ServerQueueProcessorImpl& server,
             Journal& journal)
        : AsyncRpcClientLoopImpl(kClientId),
          m_processor(processor),
          m_server(server),
          m_journal(journal) {}

    std::atomic<std::int64_t> pollMs{30000};
    std::atomic<std::int64_t> reconnectMs{10};
    // No client is made while this is false.
    std::atomic<bool> makeClients{true};
    // Applied to every new client before the loop sees it.
    Configure_t configure;
    // Listeners registered with every new client, in this order.
    std::vector<std::shared_ptr<ywAsyncRpcCommon::AsyncExchangeClient::StatusEventObserver>>
        listeners;

    std::int64_t GetClientPoll_ms() override { return pollMs.load(); }
    std::int64_t GetReconnectTimeout_ms() override {
        m_journal.Add("pause");
        return reconnectMs.load();
    }
    ywAsyncRpcCommon::QueueProcessor& GetQueueProcessor() override { return m_processor; }

    std::vector<std::shared_ptr<ScriptedClient>> Clients() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_clients;
    }
    std::shared_ptr<ScriptedClient> LastClient() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_clients.empty() ? nullptr : m_clients.back();
    }

    using AsyncRpcClientLoopImpl::DisposeClient;
    using AsyncRpcClientLoopImpl::SetClient;

protected:
    ManufactureResult_t ManufactureAsyncClient() override {
        m_journal.Add("manufacture");
        if (!makeClients.load()) return {};
        auto client = std::make_shared<ScriptedClient>(m_server, m_journal);
        if (configure) configure(*client);
        for (const auto& listener : listeners) client->AddStatusObserver(listener);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_clients.push_back(client);
        }
        ProvisionClientLib::ConnectionTarget_t target;
        target.address = "srv.example";
        target.port = "17778";
        target.protocol = "https";
        return {client, kServerId, target};
    }
    void DisposeFailedClient(const IAsyncExchangeClient_ptr_t& client) override {
        m_journal.Add(client ? "dispose" : "dispose nothing");
    }
    void OnException(const utf_char* operation, HRESULT /*code*/,
                     se_exception_initializer* /*guard*/) override {
        m_journal.Add(std::string("OnException ") + operation);
    }

private:
    ywAsyncRpcCommon::QueueProcessor& m_processor;
    ServerQueueProcessorImpl& m_server;
    Journal& m_journal;
    std::mutex m_lock;
    std::vector<std::shared_ptr<ScriptedClient>> m_clients;
};

inline std::shared_ptr<ywAsyncRpcCommon::CMemoryData> Payload(std::size_t size,
                                                              const utf_string& name) {
    auto data = std::make_shared<ywAsyncRpcCommon::CMemoryData>(name);
    data->GetBuffer().resize(size);
    for (std::size_t i = 0; i < size; ++i) data->GetBuffer()[i] = static_cast<BYTE>(i % 251);
    return data;
}

}  // namespace looptest
