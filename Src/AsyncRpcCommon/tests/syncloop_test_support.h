#pragma once
// The synchronous client loop under test: an exchange client that carries
// every exchange straight into a server queue processor (as the peer's end
// would), a loop subclass that fills the slots and records what the loop
// asks of them, and a fixture that runs the loop on a thread of its own.
//
// The loop's clock and its pauses can be taken over: with a fake clock the
// process seconds are the test's own milliseconds, and with recorded pauses
// a pause is written down and moves the fake clocks on instead of sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/processors/SmartLogging.h"
#include "AsyncRpcCommon/processors/SyncRpcClientLoopImpl.h"
#include "core/errors/exceptions.h"
#include "processor_test_support.h"
#include "wait_until.h"

namespace synclooptest {

using namespace rpctest;

constexpr const char* kPluginId = "plugin-1.YWWP";
constexpr const char* kAgentServerId = "ncalrpc:YWA1";

// What the loop did, shared by the loop, its clients and the test.
class Journal {
public:
    struct Pause {
        DWORD ms;
        bool hasResume;
        int exchangesBefore;
    };

    void Count(std::atomic<int>& counter) { ++counter; }
    void AddPause(const Pause& pause) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_pauses.push_back(pause);
    }
    std::vector<Pause> Pauses() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_pauses;
    }
    // Waits until the condition (which may read the journal) holds; false
    // at the deadline.
    template <class Condition>
    bool WaitFor(Condition condition,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        return zvtest::WaitUntil(condition, deadline);
    }

    std::atomic<int> manufactures{0};
    std::atomic<int> pings{0};
    // Exchanges the client was asked for, failed ones included.
    std::atomic<int> exchanges{0};
    // Exchanges that carried a chunk to the server.
    std::atomic<int> exchangesWithData{0};
    // The loop's fake clock, in milliseconds; each exchange costs
    // exchangeCostMs on it.
    std::atomic<std::int64_t> clockMs{0};
    std::atomic<std::int64_t> exchangeCostMs{1};

private:
    std::mutex m_lock;
    std::vector<Pause> m_pauses;
};

// Bound by its first ping; each exchange goes through the server's
// ProcessSyncCall and comes back as the server answered it.
class BackToBackClient : public ywAsyncRpcCommon::ISyncExchangeClient {
public:
    BackToBackClient(ServerQueueProcessorImpl& server, Journal& journal)
        : m_server(server), m_journal(journal) {}

    bool IsBound() override { return bound.load(); }
    utf_string call_ping(long, ywCore::event_handle_t) override {
        m_journal.Count(m_journal.pings);
        bound = true;
        return "pong";
    }
    void sync_exchange(const utf_string& clientId, const std::string& command,
                       const std::vector<unsigned char>& data,
                       ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t& reply,
                       ywCore::event_handle_t) override {
        m_journal.clockMs += m_journal.exchangeCostMs.load();
        if (!data.empty()) m_journal.Count(m_journal.exchangesWithData);
        m_journal.Count(m_journal.exchanges);
        if (failExchanges) throw ywException(5, "exchange refused");
        ServerExchange exchange(clientId, command, data);
        m_server.ProcessSyncCall(*exchange.data, nullptr);
        auto answer = std::make_shared<ClientExchangeData_t>();
        answer->SetCommand(exchange.reply.Get().command,
                           static_cast<std::size_t>(exchange.reply.Get().commandSize));
        answer->SetData(exchange.reply.Get().data,
                        static_cast<std::size_t>(exchange.reply.Get().dataSize));
        reply = answer;
    }
    void Unbind() override { bound = false; }

    std::atomic<bool> bound{false};
    std::atomic<bool> failExchanges{false};

private:
    ServerQueueProcessorImpl& m_server;
    Journal& m_journal;
};

// A handle of an event whose object is gone: nobody can ever set it.
inline ywCore::event_handle_t OrphanEvent() {
    ywCore::event_handle_t handle;
    {
        ywCore::manualresetevent event;
        handle = event.GetHandle();
    }
    return handle;
}

class TestLoop : public ywAsyncRpcCommon::SyncRpcClientLoopImpl {
public:
    TestLoop(QueueProcessor& client, ServerQueueProcessorImpl& server, Journal& journal)
        : m_client(client), m_server(server), m_journal(journal) {}

    // Any thread.
    void RequestStop() {
        stopRequested = true;
        m_stop.set();
    }

    // Slot settings; a negative poll keeps the loop's default.
    std::atomic<std::int64_t> pollMs{-1};
    std::atomic<DWORD> reconnectMs{50};
    std::atomic<double> maxThreadElapsed{5.0};
    std::atomic<bool> manufactureFails{false};
    std::atomic<bool> clientsFailExchanges{false};
    std::atomic<bool> orphanSendEvent{false};
    // The process seconds are the journal's milliseconds.
    std::atomic<bool> fakeClock{false};
    // Pauses are recorded instead of slept; each moves the loop's clock
    // on by its length and the smart-logging clock by smartStepNs.
    std::atomic<bool> recordPauses{false};
    std::atomic<std::int64_t>* smartClockNs = nullptr;
    std::int64_t smartStepNs = 0;
    // With recorded pauses, the loop is stopped at this many pauses.
    std::atomic<int> stopAtPauses{1000000};

    std::atomic<bool> stopRequested{false};
    std::vector<std::string> failures;  // "operation/code", loop thread only
    std::vector<std::string> pingAnswers;

    DWORD GetClientPoll_ms() override {
        const std::int64_t ms = pollMs.load();
        return ms < 0 ? SyncRpcClientLoopImpl::GetClientPoll_ms() : static_cast<DWORD>(ms);
    }
    DWORD GetReconnectTimeout_ms() override { return reconnectMs.load(); }
    ywCore::event_handle_t GetSendQueueEvent() override {
        if (orphanSendEvent) return OrphanEvent();
        return SyncRpcClientLoopImpl::GetSendQueueEvent();
    }
    ywCore::event_handle_t GetStopEvent() override { return m_stop.GetHandle(); }
    void OnFailure(const utf_char* operation, DWORD code, se_exception_initializer&) override {
        failures.push_back(std::string(operation) + "/" + std::to_string(code));
    }
    void OnPingSucceeded(const utf_char* caller, const utf_string& answer) override {
        pingAnswers.push_back(std::string(caller) + ": " + answer);
    }
    bool IsStopRequested() override { return stopRequested.load(); }
    utf_string GetClientId() override { return kPluginId; }
    utf_string GetServerId() override { return kAgentServerId; }
    utf_string GetDisplayId() override { return kAgentServerId; }
    QueueProcessor& GetQueueProcessor() override { return m_client; }
    ywAsyncRpcCommon::ISyncExchangeClient_ptr_t ManufactureClient() override {
        m_journal.Count(m_journal.manufactures);
        if (manufactureFails) throw ywException(2, "no socket");
        auto client = std::make_shared<BackToBackClient>(m_server, m_journal);
        client->failExchanges = clientsFailExchanges.load();
        return client;
    }
    bool RescheduleOrSleep(DWORD timeoutMs, ywCore::event_handle_t resume) override {
        if (!recordPauses) {
            return SyncRpcClientLoopImpl::RescheduleOrSleep(timeoutMs, std::move(resume));
        }
        m_journal.clockMs += static_cast<std::int64_t>(timeoutMs);
        if (smartClockNs != nullptr) *smartClockNs += smartStepNs;
        m_journal.AddPause({timeoutMs, resume != nullptr, m_journal.exchanges.load()});
        if (static_cast<int>(m_journal.Pauses().size()) >= stopAtPauses.load()) RequestStop();
        return false;
    }
    // Sees every real pause before it sleeps.
    bool Reschedule(DWORD timeoutMs, const ywCore::event_handle_t& resume) override {
        m_journal.AddPause({timeoutMs, resume != nullptr, m_journal.exchanges.load()});
        return false;
    }
    double GetMaxThreadElapsed_s() override { return maxThreadElapsed.load(); }

    using SyncRpcClientLoopImpl::GetSecondsSinceDataSent;
    using SyncRpcClientLoopImpl::UpdateLastDataSentMoment;

protected:
    double GetProcessSeconds() override {
        if (fakeClock) return static_cast<double>(m_journal.clockMs.load()) / 1000.0;
        return SyncRpcClientLoopImpl::GetProcessSeconds();
    }

private:
    QueueProcessor& m_client;
    ServerQueueProcessorImpl& m_server;
    Journal& m_journal;
    ywCore::manualresetevent m_stop{false};
};

// A client processor, a server processor the loop's clients carry the
// exchanges into, and the loop; the log is captured, the smart-logging
// object is fresh and runs on the test's clock.
class SyncLoopTest : public RpcTest {
protected:
    void SetUp() override {
        RpcTest::SetUp();
        ywAsyncRpcCommon::SmartLogging::ResetForTests();
        ywAsyncRpcCommon::SmartLogging::instance()->SetClockForTests(
            [this] { return smartClockNs.load(); });
        client.AddEvent(clientSink);
        server.AddEvent(serverSink);
        loop->smartClockNs = &smartClockNs;
    }
    void TearDown() override {
        loop->RequestStop();
        if (m_thread.joinable()) {
            EXPECT_TRUE(WaitFinished());
            m_thread.join();
        }
        client.Stop(1000);
        server.Stop(1000);
        ywAsyncRpcCommon::SmartLogging::ResetForTests();
        RpcTest::TearDown();
    }

    // Runs Loop on a thread of its own.
    void Start() {
        std::promise<void> done;
        m_finished = done.get_future();
        m_thread = std::thread([this, done = std::move(done)]() mutable {
            loop->Loop();
            done.set_value();
        });
    }
    // Waits until Loop has returned.
    bool WaitFinished(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        return m_finished.wait_for(deadline) == std::future_status::ready;
    }
    // Runs Loop on this thread until it returns (recorded pauses stop it).
    void RunHere() { loop->Loop(); }

    static constexpr std::int64_t kMinuteNs = 60LL * 1000 * 1000 * 1000;

    std::atomic<std::int64_t> smartClockNs{0};
    Journal journal;
    ClientQueueProcessorImpl client{"SyncClientQP"};
    ServerQueueProcessorImpl server{"AgentQP", 1, 4, 1000};
    std::shared_ptr<RecordingSink> clientSink = std::make_shared<RecordingSink>();
    std::shared_ptr<RecordingSink> serverSink = std::make_shared<RecordingSink>();
    std::shared_ptr<TestLoop> loop = std::make_shared<TestLoop>(client, server, journal);

private:
    std::thread m_thread;
    std::future<void> m_finished;
};

}  // namespace synclooptest
