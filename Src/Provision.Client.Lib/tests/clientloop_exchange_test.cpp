// The client loop's road: one ping per client, data both ways through the
// exchanges, a data-less poll cut short by new data (and followed at once by
// the exchange that carries it), and how each kind of failure is handled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "clientloop_fixture.h"

namespace {

using namespace looptest;
using ywAsyncRpcCommon::AsyncExchangeClient::StatusEvent;
using ywAsyncRpcCommon::AsyncExchangeClient::StatusEventObserver;

// Journals the status events it hears under its name.
class NamedListener : public StatusEventObserver {
public:
    NamedListener(Journal& journal, std::string name)
        : m_journal(journal), m_name(std::move(name)) {}
    void OnStatusEvent(IAsyncExchangeClient*, StatusEvent event) override {
        m_journal.Add(m_name + " " + std::to_string(static_cast<int>(event)));
    }

private:
    Journal& m_journal;
    std::string m_name;
};

// The finished sessions of one processor: (kind, status, size).
class SessionSink : public ywAsyncRpcCommon::IQueueProcessorEvent {
public:
    struct Done {
        std::string kind;
        int status;
        std::size_t size;
    };
    void OnSendComplete(ywAsyncRpcCommon::QueueProcessor&, const utf_string&,
                        const ywAsyncRpcCommon::SessionResult_t& result) override {
        Add("send", result);
    }
    void OnReceiveComplete(ywAsyncRpcCommon::QueueProcessor&, const utf_string&,
                           const ywAsyncRpcCommon::SessionResult_t& result) override {
        Add("receive", result);
    }
    void OnClientDisconnect(ywAsyncRpcCommon::QueueProcessor&, const utf_string&,
                            const ywAsyncRpcCommon::ClientInfo_t&) override {}
    void OnClientConnect(ywAsyncRpcCommon::QueueProcessor&, const utf_string&,
                         const ywAsyncRpcCommon::ClientInfo_t&) override {}
    void OnWakeup(ywAsyncRpcCommon::QueueProcessor&, DWORD,
                  ywCore::IEasyThread::counter_t) override {}

    std::vector<Done> Finished() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_done;
    }
    std::size_t Count(const std::string& kind) {
        const auto done = Finished();
        return static_cast<std::size_t>(
            std::count_if(done.begin(), done.end(), [&](const Done& d) { return d.kind == kind; }));
    }

private:
    void Add(const char* kind, const ywAsyncRpcCommon::SessionResult_t& result) {
        std::size_t size = 0;
        if (result.GetEntry()) {
            const auto memory = std::dynamic_pointer_cast<ywAsyncRpcCommon::CMemoryData>(
                result.GetEntry()->GetData());
            if (memory) size = memory->GetBuffer().size();
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_done.push_back({kind, result.GetStatus(), size});
    }

    std::mutex m_lock;
    std::vector<Done> m_done;
};

// Entries of the journal that belong to the failure handling, in order.
std::vector<std::string> FailureSteps(const std::vector<std::string>& entries) {
    static const char* const kSteps[] = {"abort",
                                         "unbind",
                                         "pause",
                                         "OnException ping",
                                         "OnException begin_async_exchange",
                                         "OnException poll_async_exchange",
                                         "log failed: client id [",
                                         "log ping() failed: client id [",
                                         "log begin_async_exchange() failed, client id ["};
    std::vector<std::string> steps;
    for (const auto& entry : entries) {
        for (const char* step : kSteps) {
            if (entry == step) steps.push_back(entry);
        }
    }
    return steps;
}

// The error lines of the loop, written into the journal where they happen.
Journal* g_journal = nullptr;
void JournalSink(const char* text, std::uint64_t level, bool formatted) {
    zvtest::LogSink(text, level, formatted);
    const std::string line = text ? text : "";
    for (const char* prefix : {"failed: client id [", "ping() failed: client id [",
                               "begin_async_exchange() failed, client id ["}) {
        const auto at = line.find(" - ");
        if (at != std::string::npos &&
            line.compare(at + 3, std::string(prefix).size(), prefix) == 0) {
            if (g_journal) g_journal->Add(std::string("log ") + prefix);
        }
    }
}

class LoopExchangeTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        client.AddEvent(clientSink);
        server.AddEvent(serverSink);
        g_journal = &journal;
        ywCore::logger::instance()->set_log_callback(&JournalSink, false);
    }
    void TearDown() override {
        LoopTest::TearDown();
        g_journal = nullptr;
    }

    std::shared_ptr<SessionSink> clientSink = std::make_shared<SessionSink>();
    std::shared_ptr<SessionSink> serverSink = std::make_shared<SessionSink>();
};

TEST_F(LoopExchangeTest, BoundClientIsPingedOnceAndListenersHearConnectedAfterThePing) {
    loop->listeners = {std::make_shared<NamedListener>(journal, "first"),
                       std::make_shared<NamedListener>(journal, "second")};
    Run();
    for (int i = 0; i < 3; ++i) {
        client.Send(kServerId, Payload(100, "object" + std::to_string(i)));
        ASSERT_TRUE(zvtest::WaitUntil([&] { return serverSink->Count("receive") == i + 1u; }));
    }
    const auto entries = journal.Entries();
    EXPECT_EQ(journal.Count("manufacture"), 1u);
    EXPECT_EQ(journal.Count("ping"), 1u);
    ASSERT_GE(entries.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 4),
              (std::vector<std::string>{"manufacture", "ping", "first 1", "second 1"}));
    EXPECT_GE(journal.Count("begin"), 3u);
    EXPECT_EQ(loop->GetClientId(), "(client-1) -> (server-1) srv.example:17778");
    EXPECT_TRUE(
        zvtest::AnyLogContains("client id [(client-1) -> (server-1) srv.example:17778] - "
                               "ping returned: ok"));
}

TEST_F(LoopExchangeTest, MultiChunkObjectsTravelEachWay) {
    Run();
    client.Send(kServerId, Payload(600000, "up.bin"));
    server.Send(kClientId, Payload(600001, "down.bin"));
    ASSERT_TRUE(zvtest::WaitUntil([&] {
        return clientSink->Count("send") == 1 && serverSink->Count("receive") == 1 &&
               serverSink->Count("send") == 1 && clientSink->Count("receive") == 1;
    }));
    for (const auto& done : clientSink->Finished()) {
        SCOPED_TRACE(done.kind);
        EXPECT_EQ(done.status, done.kind == "send" ? 0 : 1);
        if (done.kind == "receive") {
            EXPECT_EQ(done.size, 600001u);
        }
    }
    for (const auto& done : serverSink->Finished()) {
        SCOPED_TRACE(done.kind);
        EXPECT_EQ(done.status, done.kind == "send" ? 0 : 1);
        if (done.kind == "receive") {
            EXPECT_EQ(done.size, 600000u);
        }
    }
    EXPECT_EQ(journal.Count("unbind"), 0u);
}

TEST_F(LoopExchangeTest, DataQueuedDuringADataLessPollCancelsItAndLeavesAtOnce) {
    Run();
    // The data-less exchange is held by the server for the whole poll time.
    ASSERT_TRUE(zvtest::WaitUntil([&] { return journal.Count("poll") >= 1; }));
    const auto queued = std::chrono::steady_clock::now();
    client.Send(kServerId, Payload(10, "late.bin"));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return serverSink->Count("receive") == 1; },
                                  std::chrono::milliseconds(10000)));
    // Far inside the 30 s poll: the send-queue event woke the poll.
    EXPECT_LT(std::chrono::steady_clock::now() - queued, std::chrono::seconds(5));
    EXPECT_GE(journal.Count("cancel"), 1u);
    EXPECT_EQ(journal.Count("unbind"), 0u);
    EXPECT_TRUE(zvtest::AnyLogContains("has input, Cancel was requested: client id ["));
}

// The wait of the pause after a cancelled call logs this line each time.
constexpr const char* kPauseLine =
    "timeout in [void ProvisionClientLib::AsyncRpcClientLoopImpl::Loop()]";

std::size_t PauseLines() {
    return zvtest::LinesContaining(kPauseLine).size();
}

// A client processor that can hold back what its send queue has: the
// exchanges it builds meanwhile carry no data although data waits.
class WithholdingProcessor : public ywAsyncRpcCommon::ClientQueueProcessorImpl {
public:
    WithholdingProcessor() : ClientQueueProcessorImpl("WithholdingQP") {}
    bool ProcessClientInput(const utf_string& deviceId, QueueManifest_t& manifest,
                            ywAsyncRpcCommon::byte_vector_t& bytes,
                            ywAsyncRpcCommon::SessionResults_t& results) override {
        if (!withhold.load()) {
            return ClientQueueProcessorImpl::ProcessClientInput(deviceId, manifest, bytes, results);
        }
        manifest = QueueManifest_t{"1.0", {}, {}};
        return false;
    }
    std::atomic<bool> withhold{false};
};

TEST_F(LoopExchangeTest, DataThatCancelsAHeldPollLeavesWithoutThePause) {
    Run();
    ASSERT_TRUE(zvtest::WaitUntil([&] {
        const auto c = loop->LastClient();
        return c && c->waitingHeld.load();
    }));
    client.Send(kServerId, Payload(10, "late.bin"));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return serverSink->Count("receive") == 1; }));
    EXPECT_EQ(journal.Count("cancel"), 1u);
    // The next exchange followed the cancel at once, carrying the data.
    EXPECT_EQ(PauseLines(), 0u);
}

TEST_F(LoopExchangeTest, CancelsWhileQueuedDataIsHeldBackPauseAgain) {
    WithholdingProcessor withholding;
    auto stalled = std::make_shared<TestLoop>(withholding, server, journal);
    pool.submitwork(ywCore::threadwork_ptr_t(stalled));
    const auto held = [&] {
        const auto c = stalled->LastClient();
        return c && c->waitingHeld.load();
    };
    ASSERT_TRUE(zvtest::WaitUntil(held));
    withholding.withhold = true;
    // Each object queued wakes the held poll once and cancels it; the
    // exchanges after the cancels carry nothing.
    withholding.Send(kServerId, Payload(10, "first.bin"));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return journal.Count("cancel") == 1 && held(); }));
    EXPECT_EQ(PauseLines(), 0u);
    withholding.Send(kServerId, Payload(10, "second.bin"));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return journal.Count("cancel") == 2 && held(); }));
    // No exchange carried data since the first cancel: the second pauses.
    EXPECT_EQ(PauseLines(), 1u);
    EXPECT_EQ(serverSink->Count("receive"), 0u);
    stalled->RequestStop(false);
    EXPECT_EQ(ywCore::WaitForSingleEvent(stalled->GetCompletionEvent(), 5000), 0u);
    withholding.Stop(1000);
}

TEST_F(LoopExchangeTest, CancelledCallNeitherUnbindsNorReportsAFailure) {
    loop->configure = [](ScriptedClient& c) {
        c.forcedStatus = ywAsyncRpcCommon::kRpcStatusNoData;
    };
    Run();
    ASSERT_TRUE(zvtest::WaitUntil([&] { return journal.Count("begin") >= 3; }));
    loop->RequestStop(false);
    ASSERT_TRUE(WaitFinished());
    EXPECT_EQ(journal.Count("unbind"), 0u);
    EXPECT_EQ(journal.Count("pause"), 0u);
    EXPECT_EQ(journal.Count("manufacture"), 1u);
    EXPECT_TRUE(FailureSteps(journal.Entries()).empty());
    // Calls that ended without data the loop did not cancel for waiting
    // data: each is followed by the pause.
    EXPECT_GE(PauseLines(), 2u);
}

TEST_F(LoopExchangeTest, FailuresAreHandledInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(ScriptedClient&)> script;
        std::vector<std::string> steps;
    } cases[] = {
        {"status 0 without response",
         [](ScriptedClient& c) { c.forcedStatus = 0; },
         {"unbind", "OnException poll_async_exchange", "pause"}},
        {"other status",
         [](ScriptedClient& c) { c.forcedStatus = 1727; },
         {"unbind", "OnException poll_async_exchange", "pause"}},
        {"exception in a poll pass",
         [](ScriptedClient& c) { c.failPoll = true; },
         {"abort", "log failed: client id [", "OnException begin_async_exchange", "unbind",
          "log ping() failed: client id [", "OnException ping", "pause"}},
        {"exception in begin",
         [](ScriptedClient& c) { c.failBegin = true; },
         {"log begin_async_exchange() failed, client id [", "unbind",
          "OnException begin_async_exchange", "pause"}},
        {"exception in ping",
         [](ScriptedClient& c) { c.failPing = true; },
         {"unbind", "log ping() failed: client id [", "OnException ping", "pause"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto caseLoop = std::make_shared<TestLoop>(client, server, journal);
        caseLoop->reconnectMs = 60000;
        caseLoop->configure = c.script;
        journal.Clear();
        pool.submitwork(ywCore::threadwork_ptr_t(caseLoop));
        ASSERT_TRUE(zvtest::WaitUntil([&] { return journal.Count("pause") == 1; }));
        caseLoop->RequestStop(false);
        ASSERT_EQ(ywCore::WaitForSingleEvent(caseLoop->GetCompletionEvent(), 5000), 0u);
        EXPECT_EQ(FailureSteps(journal.Entries()), c.steps);
        // The failed client is replaced, never polled again: one client only.
        EXPECT_EQ(journal.Count("manufacture"), 1u);
    }
}

TEST_F(LoopExchangeTest, FailedClientIsDisposedAndReplacedAfterThePause) {
    loop->configure = [](ScriptedClient& c) { c.forcedStatus = 0; };
    Run();
    ASSERT_TRUE(zvtest::WaitUntil([&] { return journal.Count("manufacture") >= 2; }));
    const auto entries = journal.Entries();
    const auto second = std::find(entries.begin() + 1, entries.end(), "manufacture");
    ASSERT_NE(second, entries.end());
    EXPECT_EQ(*(second - 1), "dispose");
    EXPECT_EQ(loop->Clients().size(), 2u);
    EXPECT_FALSE(loop->Clients().front()->IsBound());
    EXPECT_FALSE(loop->IsCurrentClient(loop->Clients().front().get()));
}

TEST_F(LoopExchangeTest, IdleTimeGrowsDuringAPauseAndDropsAtEachPass) {
    loop->reconnectMs = 60000;
    loop->pollMs = 20;
    loop->configure = [](ScriptedClient& c) { c.failPing = true; };
    Run();
    ASSERT_TRUE(zvtest::WaitUntil([&] { return journal.Count("pause") == 1; }));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return loop->GetIdleTime() > 0.2; }));

    // A fresh loop whose client works polls every 20 ms: each pass marks
    // activity.
    auto working = std::make_shared<TestLoop>(client, server, journal);
    working->pollMs = 20;
    pool.submitwork(ywCore::threadwork_ptr_t(working));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return journal.Count("poll") >= 5; }));
    for (int i = 0; i < 5; ++i) {
        EXPECT_LT(working->GetIdleTime(), 0.2);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_GT(loop->GetIdleTime(), 0.2);
    working->RequestStop(false);
    EXPECT_EQ(ywCore::WaitForSingleEvent(working->GetCompletionEvent(), 5000), 0u);
}

}  // namespace
