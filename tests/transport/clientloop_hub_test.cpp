// The reconnecting client loop over the agent's websocket client and the
// queue-mode test hub, whose server queue processor answers each exchange
// and holds those that carry nothing, as the server's long poll does: data
// objects of several chunks travel each way, objects queued on both sides
// at once each travel once, and an idle loop makes one exchange per hold
// time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "HubCertificates.h"
#include "HubClient.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/tls/OpenSSLSettings.h"
#include "Provision.Client.Lib/websocket/AsyncRpcClientLoop.h"
#include "TestHub.h"
#include "app_data.h"
#include "core/threading/ThreadpoolDynamic.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t;
using zvtesthub::HubRecord;

constexpr const char* kDeviceId = "loop-agent.YWA";
constexpr const char* kServerId = "LOOPHUB.ZUR";

// The finished sessions of one processor, with the bytes of each object
// received.
class SessionSink : public ywAsyncRpcCommon::IQueueProcessorEvent {
public:
    struct Done {
        std::string kind;
        int status;
        ywAsyncRpcCommon::byte_vector_t bytes;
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
        std::size_t n = 0;
        for (const auto& done : Finished()) n += done.kind == kind ? 1 : 0;
        return n;
    }

private:
    void Add(const char* kind, const ywAsyncRpcCommon::SessionResult_t& result) {
        Done done{kind, result.GetStatus(), {}};
        if (result.GetEntry()) {
            const auto memory = std::dynamic_pointer_cast<ywAsyncRpcCommon::CMemoryData>(
                result.GetEntry()->GetData());
            if (memory) done.bytes = memory->GetBuffer();
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_done.push_back(std::move(done));
    }

    std::mutex m_lock;
    std::vector<Done> m_done;
};

// A loop whose clients are the agent's kind of websocket client, started
// against the hub.
class HubLoop : public ProvisionClientLib::AsyncRpcClientLoopImpl {
public:
    HubLoop(ywAsyncRpcCommon::QueueProcessor& processor, zvtesthub::TestHub& hub)
        : AsyncRpcClientLoopImpl(kDeviceId), m_processor(processor), m_hub(hub) {}

    std::int64_t GetClientPoll_ms() override { return 10000; }
    std::int64_t GetReconnectTimeout_ms() override { return 1000; }
    ywAsyncRpcCommon::QueueProcessor& GetQueueProcessor() override { return m_processor; }

    std::atomic<int> made{0};
    std::atomic<int> disposed{0};

protected:
    ManufactureResult_t ManufactureAsyncClient() override {
        auto client = std::make_shared<zvtesthub::HubClient>(zvtesthub::TargetOf(m_hub), kDeviceId);
        client->Start(10000, nullptr);
        ++made;
        return {client, kServerId, zvtesthub::TargetOf(m_hub)};
    }
    void DisposeFailedClient(const IAsyncExchangeClient_ptr_t& client) override {
        ++disposed;
        if (client) client->Unbind();
    }

private:
    ywAsyncRpcCommon::QueueProcessor& m_processor;
    zvtesthub::TestHub& m_hub;
};

std::shared_ptr<ywAsyncRpcCommon::CMemoryData> Payload(std::size_t size, const std::string& name,
                                                       unsigned char seed) {
    auto data = std::make_shared<ywAsyncRpcCommon::CMemoryData>(name);
    data->GetBuffer().resize(size);
    for (std::size_t i = 0; i < size; ++i) {
        data->GetBuffer()[i] = static_cast<BYTE>((i + seed) % 251);
    }
    return data;
}

class ClientLoopHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        zvtest::ProcessAppData();
        ywCore::logger::destroy();
        zvtest::StartLogCapture(0x1F);
        ProvisionClientLib::ProvisionTaskExecuter::instance()->SetOpenSSLSettings(
            ProvisionClientLib::OpenSSLSettings());
        zvtesthub::HubOptions options;
        options.certificateChainFile = certificates.caFile;
        options.privateKeyFile = certificates.caKeyFile;
        options.clientCaFile = certificates.caFile;
        options.serverId = kServerId;
        options.mode = zvtesthub::HubMode::Queue;
        options.holdTime = 300ms;
        hub = std::make_unique<zvtesthub::TestHub>(options);
        hub->Start();
        hub->Processor().AddEvent(serverSink);
        client.AddEvent(clientSink);
        loop = std::make_shared<HubLoop>(client, *hub);
        pool.start();
        pool.submitwork(ywCore::threadwork_ptr_t(loop));
    }
    void TearDown() override {
        loop->RequestStop(true);
        pool.shutdown(5000);
        hub->Stop();
        client.Stop(1000);
        ywCore::logger::destroy();
    }

    zvtest::TempFolder folder{"zv-loophub"};
    zvtesthub::HubCertificates certificates{folder.str()};
    std::unique_ptr<zvtesthub::TestHub> hub;
    ywAsyncRpcCommon::ClientQueueProcessorImpl client{"ClientQP"};
    std::shared_ptr<SessionSink> clientSink = std::make_shared<SessionSink>();
    std::shared_ptr<SessionSink> serverSink = std::make_shared<SessionSink>();
    ywCore::ThreadpoolDynamic pool{"LoopPool", 1, 2, 16, nullptr};
    std::shared_ptr<HubLoop> loop;
};

TEST_F(ClientLoopHubTest, MultiChunkObjectsTravelEachWay) {
    // Each object takes three chunks of the processors' read size.
    const auto up = Payload(600000, "up.bin", 1);
    const auto down = Payload(600001, "down.bin", 2);
    client.Send(kServerId, up);
    hub->Processor().Send(kDeviceId, down);
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            return clientSink->Count("send") == 1 && serverSink->Count("receive") == 1 &&
                   serverSink->Count("send") == 1 && clientSink->Count("receive") == 1;
        },
        30s));
    for (const auto& done : serverSink->Finished()) {
        if (done.kind != "receive") continue;
        EXPECT_EQ(done.status, 1);
        EXPECT_TRUE(done.bytes == up->GetBuffer()) << "up: " << done.bytes.size() << " bytes";
    }
    for (const auto& done : clientSink->Finished()) {
        if (done.kind != "receive") continue;
        EXPECT_EQ(done.status, 1);
        EXPECT_TRUE(done.bytes == down->GetBuffer()) << "down: " << done.bytes.size() << " bytes";
    }
    // One client on one connection carried it all.
    EXPECT_EQ(loop->made.load(), 1);
    EXPECT_EQ(loop->disposed.load(), 0);
    EXPECT_EQ(hub->Snapshot().opened, 1);
}

// The chunks that calls or replies carried more than once: (session,
// position) pairs seen before.
std::size_t RepeatedChunks(const std::vector<zvtesthub::Call>& exchanges) {
    std::set<std::pair<std::string, std::string>> seen;
    std::size_t repeated = 0;
    for (const auto& exchange : exchanges) {
        ywAsyncRpcCommon::QueueManifest_t manifest;
        manifest.FromXml(exchange.manifest);
        const auto session = manifest.session.find("i_session");
        if (session == manifest.session.end()) continue;
        const auto pos = manifest.session.find("i_pos");
        const std::string at = pos == manifest.session.end() ? "" : pos->second;
        if (!seen.emplace(session->second, at).second) ++repeated;
    }
    return repeated;
}

// Objects queued on both sides while a poll is held: the client's cancels
// its held call, and the hub's may answer that call with data at the same
// moment. The call that followed was built before that answer, so the hub
// sends that one chunk again; but the loop stays one answer per call, so it
// happens at most once per such race, and every object travels once. (A
// loop that took the given-up call's answer as the current call's would
// keep a second call in flight, each built before the answer before it:
// then every later chunk goes twice, both ways.)
TEST_F(ClientLoopHubTest, ObjectsQueuedOnBothSidesAtOnceEachTravelOnce) {
    constexpr std::size_t kRounds = 20;
    constexpr std::size_t kPerRound = 4;
    for (std::size_t round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(hub->WaitUntil([](const HubRecord& r) { return r.holding == 1; }, 10s));
        for (std::size_t i = 0; i < kPerRound; ++i) {
            const auto seed = static_cast<unsigned char>(round * kPerRound + i);
            hub->Processor().Send(kDeviceId, Payload(100, "down", seed));
            client.Send(kServerId, Payload(100, "up", seed));
        }
        const std::size_t done = (round + 1) * kPerRound;
        ASSERT_TRUE(zvtest::WaitUntil(
            [&] {
                return clientSink->Count("send") == done && serverSink->Count("receive") == done &&
                       serverSink->Count("send") == done && clientSink->Count("receive") == done;
            },
            30s))
            << "round " << round;
    }
    const auto record = hub->Snapshot();
    EXPECT_LE(RepeatedChunks(record.calls), kRounds);
    EXPECT_LE(RepeatedChunks(record.replies), kRounds);
    for (const auto& done : serverSink->Finished()) EXPECT_NE(done.status, 2);
    for (const auto& done : clientSink->Finished()) EXPECT_NE(done.status, 2);
    EXPECT_EQ(loop->made.load(), 1);
}

TEST_F(ClientLoopHubTest, IdleLoopMakesOneExchangePerHoldTime) {
    ASSERT_TRUE(hub->WaitUntil([](const HubRecord& r) { return r.holding == 1; }, 10s));
    const auto first = hub->Snapshot();
    const auto start = std::chrono::steady_clock::now();
    constexpr std::size_t kMore = 4;
    ASSERT_TRUE(hub->WaitUntil(
        [&](const HubRecord& r) {
            return r.calls.size() >= first.calls.size() + kMore && r.holding == 1;
        },
        10s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto record = hub->Snapshot();
    // Each idle exchange was held for the whole hold time and answered
    // empty; the next one followed it, never a burst of them.
    EXPECT_GE(elapsed, kMore * 300ms - 50ms);
    EXPECT_EQ(record.held - first.held, static_cast<int>(record.calls.size() - first.calls.size()));
    for (std::size_t i = first.replies.size(); i < record.replies.size(); ++i) {
        EXPECT_EQ(record.replies[i].manifest, "");
    }
    EXPECT_EQ(loop->made.load(), 1);
    EXPECT_EQ(record.opened, 1);
}

}  // namespace
