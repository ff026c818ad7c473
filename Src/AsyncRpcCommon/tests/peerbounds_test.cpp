// What one peer can make a queue processor hold: receive sessions and their
// files, devices, and sessions that the peer never confirms.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>

#include "AsyncRpcCommon/Limits.h"
#include "processor_test_support.h"
#include "wait_until.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;

std::size_t OpenDescriptors() {
    return EntriesIn("/proc/self/fd");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
}  // namespace
// The sanitizer runtime's count of the bytes allocated and not freed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
namespace {

// What the process holds, in KiB. A sanitizer keeps freed memory in a
// quarantine that the resident size counts, so there the bytes still
// allocated are measured instead.
std::size_t HeldKiB() {
    return __sanitizer_get_current_allocated_bytes() / 1024;
}
#else
// What the process holds, in KiB: its resident size.
std::size_t HeldKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    ADD_FAILURE() << "no VmRSS";
    return 0;
}
#endif

// The first chunk of a session of a data object kept in a file.
QueueManifest_t FirstChunk(const utf_string& session, bool last) {
    QueueManifest_t m;
    m.ver = manifest::kVersion;
    m.session[manifest::kInSession] = session;
    m.session[manifest::kInMemory] = "0";
    m.session[manifest::kInFileName] = "object.bin";
    m.session[manifest::kInPosition] = "0";
    if (last) m.session[manifest::kInEnd] = "1";
    return m;
}

// Also keeps the properties and the bytes of the last object received,
// read while the sink runs, whether held in memory or in a file.
class RecordingContent : public RecordingSink {
public:
    void OnReceiveComplete(QueueProcessor& processor, const utf_string& device,
                           const SessionResult_t& result) override {
        const IDataExchange_ptr_t data =
            result.GetEntry() ? result.GetEntry()->GetData() : IDataExchange_ptr_t();
        if (data) {
            byte_vector_t bytes;
            data->Read(0, static_cast<std::size_t>(data->Length()), bytes);
            std::lock_guard<std::mutex> lock(m_lock);
            m_properties = data->GetProperties().GetMap();
            m_content.assign(bytes.begin(), bytes.end());
        }
        RecordingSink::OnReceiveComplete(processor, device, result);
    }
    param_map_t Properties() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_properties;
    }
    std::string Content() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_content;
    }

private:
    std::mutex m_lock;
    param_map_t m_properties;
    std::string m_content;
};

class PeerBoundsTest : public RpcTest {
protected:
    void SetUp() override {
        RpcTest::SetUp();
        server.AddEvent(serverSink);
    }
    void TearDown() override {
        detail::SetQueueLimitsForTests(QueueLimits_t{});
        server.Stop(1000);
        RpcTest::TearDown();
    }

    // The peer's chunk stored, then the confirmation the server answers with.
    param_map_t Store(const QueueManifest_t& chunk, const byte_vector_t& bytes,
                      const utf_string& device = kClientId) {
        SessionResults_t results;
        server.ServerInput(device, chunk, bytes, results);
        server.OnReceiveComplete(device, results);
        QueueManifest_t answer;
        byte_vector_t answerBytes;
        server.ServerOutput(device, answer, answerBytes, results);
        server.OnSendComplete(device, results);
        return answer.session;
    }

    ServerQueueProcessorImpl server{"BoundsQP", 1, 4, 1000};
    std::shared_ptr<RecordingContent> serverSink = std::make_shared<RecordingContent>();
};

TEST_F(PeerBoundsTest, SessionsOfOnePeerAreBoundedAndHoldNoDescriptorBetweenChunks) {
    // Errors only: thousands of refusal lines would fill the capture.
    ywCore::logger::destroy();
    zvtest::StartLogCapture(ywCore::logger::error);
    const byte_vector_t one{'a'};
    const std::size_t before = OpenDescriptors();
    const std::size_t files = EntriesIn(TempDir());
    for (int i = 0; i < 3000; ++i) {
        const utf_string sid = "s-" + std::to_string(i);
        param_map_t answer = Store(FirstChunk(sid, false), one);
        ASSERT_EQ(answer[manifest::kOutSession], sid);
        if (static_cast<std::size_t>(i) < kMaxReceiveSessionsPerDevice) {
            ASSERT_EQ(answer[manifest::kOutPosition], "1")
                << i << answer[manifest::kOutErrorMessage];
            ASSERT_EQ(answer.count(manifest::kOutErrorCode), 0u) << i;
        } else {
            ASSERT_EQ(answer[manifest::kOutErrorCode], "27") << i;
            ASSERT_EQ(answer[manifest::kOutErrorMessage],
                      "receive sessions of the device exceed the limit of [64]");
        }
    }
    // The files of the open sessions exist, but none is held open.
    EXPECT_LE(OpenDescriptors(), before + 2);
    EXPECT_EQ(EntriesIn(TempDir()), files + kMaxReceiveSessionsPerDevice);
    EXPECT_EQ(server.GetReceiveQueue(kClientId)->GetSize(), kMaxReceiveSessionsPerDevice);

    // A session under way goes on in its file, and so do new ones once one
    // has ended.
    QueueManifest_t next = FirstChunk("s-0", true);
    next.session[manifest::kInPosition] = "1";
    const param_map_t answer = Store(next, byte_vector_t{'b'});
    EXPECT_EQ(answer.at(manifest::kOutPosition), "2");
    ASSERT_EQ(serverSink->Of("receive").size(), 1u);
    EXPECT_EQ(serverSink->Of("receive")[0].sessionId, "s-0");
    EXPECT_EQ(serverSink->Of("receive")[0].status, kSessionReceived);
    EXPECT_EQ(serverSink->Content(), "ab");
    EXPECT_EQ(Store(FirstChunk("later", false), one).at(manifest::kOutPosition), "1");
    EXPECT_LE(OpenDescriptors(), before + 2);
}

TEST_F(PeerBoundsTest, ReceivedFileObjectsReadBackWholeAfterTheirChunksWereStored) {
    // Three chunks, each stored with the file closed in between.
    QueueManifest_t chunk = FirstChunk("whole", false);
    Store(chunk, byte_vector_t{'1', '2'});
    chunk.session[manifest::kInPosition] = "2";
    Store(chunk, byte_vector_t{'3'});
    chunk.session[manifest::kInPosition] = "3";
    chunk.session[manifest::kInEnd] = "1";
    Store(chunk, byte_vector_t{'4', '5'});

    const auto received = serverSink->Of("receive");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].status, kSessionReceived);
    EXPECT_EQ(serverSink->Content(), "12345");
}

// The file is let go between chunks, so something else can remove it in
// between (a clean-up of the temporary folder): the session must then fail,
// never report an object with its first bytes missing as received.
TEST_F(PeerBoundsTest, AReceiveFileRemovedBetweenChunksFailsTheSession) {
    QueueManifest_t chunk = FirstChunk("gone", false);
    Store(chunk, byte_vector_t{'1', '2'});
    std::vector<boost::filesystem::path> files;
    for (const auto& entry :
         boost::filesystem::recursive_directory_iterator(zv::directories::GetTempDirectory())) {
        if (boost::filesystem::is_regular_file(entry.path())) files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    boost::filesystem::remove(files[0]);
    chunk.session[manifest::kInPosition] = "2";
    chunk.session[manifest::kInEnd] = "1";
    param_map_t answer = Store(chunk, byte_vector_t{'3'});
    // The reopen fails (77), and the peer is told so in the confirmation.
    EXPECT_EQ(answer[manifest::kOutSession], "gone");
    EXPECT_EQ(answer[manifest::kOutErrorCode], "77");

    for (const auto& result : serverSink->Of("receive")) {
        EXPECT_NE(result.status, kSessionReceived) << serverSink->Content();
    }
    EXPECT_NE(serverSink->Content(), "3");
}

TEST_F(PeerBoundsTest, EmptyExchangesUnderFreshDeviceIdsHoldNoQueues) {
    ywCore::logger::destroy();
    zvtest::StartLogCapture(ywCore::logger::error);
    server.Start();
    const auto exchange = [](ServerQueueProcessorImpl& processor, const utf_string& device) {
        ServerExchange call(device, "");
        try {
            processor.ProcessSyncCall(*call.data, nullptr);
        } catch (const w32_exception& e) {
            return e.GetErrorCode();
        }
        return static_cast<DWORD>(0);
    };
    {
        // Warm-up: the allocator and the logger reach their working size.
        ServerQueueProcessorImpl warm("WarmQP", 1, 1, 10);
        for (int i = 0; i < 2000; ++i) exchange(warm, "warm-" + std::to_string(i));
    }
    const std::size_t before = HeldKiB();
    std::size_t refused = 0;
    for (int i = 0; i < 100000; ++i) {
        const DWORD code = exchange(server, "fresh-" + std::to_string(i));
        if (code != 0) {
            ASSERT_EQ(code, 27u) << i;
            ++refused;
        }
    }
    const std::size_t after = HeldKiB();
    RecordProperty("held_growth_kib", std::to_string(after - std::min(after, before)));
    EXPECT_LT(after - std::min(after, before), 20u * 1024) << before << " KiB -> " << after;
    EXPECT_EQ(refused, 100000 - kMaxDevices);
    EXPECT_EQ(server.GetClientCount(), kMaxDevices);
}

TEST_F(PeerBoundsTest, ANewDevicePastTheBoundIsRefusedAndHeldDevicesGoOn) {
    detail::SetQueueLimitsForTests(QueueLimits_t{64, 2});
    ClientQueueProcessorImpl client{"ClientQP"};
    auto clientSink = std::make_shared<RecordingSink>();
    client.AddEvent(clientSink);
    SyncExchange(client, server, nullptr, "dev-1");
    SyncExchange(client, server, nullptr, "dev-2");
    // A new device: refused in the cache of the server.
    const w32_exception cached = Failure([&] { SyncExchange(client, server, nullptr, "dev-3"); });
    EXPECT_EQ(cached.GetErrorCode(), 27u);
    EXPECT_EQ(std::string(cached.what()),
              "new device ID [dev-3] refused, devices exceed the limit of [2]");
    EXPECT_TRUE(AnyLogContains("new device ID [dev-3] refused, devices exceed the limit of [2]"));
    EXPECT_FALSE(server.IsClientConnected("dev-3"));

    // A new device: refused as a send queue; the devices held take data.
    server.Send("dev-1", MemoryObject(10, "a"));
    server.Send("DEV-2", MemoryObject(10, "b"));
    EXPECT_EQ(Failure([&] { server.Send("dev-3", MemoryObject(10, "c")); }).GetErrorCode(), 27u);
    for (int i = 0; i < 3; ++i) SyncExchange(client, server, nullptr, "dev-2");
    const auto received = clientSink->Of("receive");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes, Pattern(10));
}

class PeerPairTest : public ProcessorPairTest<RecordingContent> {};

TEST_F(PeerPairTest, SendRefusesPropertyKeysThatCannotBeElementNames) {
    struct Case {
        const char* key;
        bool sent;
    };
    const Case cases[] = {
        {"a b", false}, {"", false},   {"1x", false},    {"a<b", false},
        {"x", true},    {"a.b", true}, {"_x-1.2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("[") + c.key + "]");
        auto data = MemoryObject(10, "keyed");
        data->GetProperties().Set("good", "1");
        data->GetProperties().Set(c.key, "v");
        if (!c.sent) {
            const w32_exception e = Failure([&] { client.Send(kServerId, data); });
            EXPECT_EQ(e.GetErrorCode(), 22u);
            EXPECT_EQ(std::string(e.what()),
                      "data property key [" + std::string(c.key) + "] is not an element name");
            EXPECT_FALSE(client.HasSendData(kServerId));
            continue;
        }
        client.Send(kServerId, data);
        for (int i = 0; i < 3; ++i) StepExchange(client, server);
        ASSERT_FALSE(serverSink->Of("receive").empty());
        EXPECT_EQ(serverSink->Of("receive").back().status, kSessionReceived);
        EXPECT_EQ(serverSink->Properties(), (param_map_t{{"good", "1"}, {c.key, "v"}}));
        EXPECT_EQ(clientSink->Of("send").back().status, kSessionSent);
    }
}

TEST_F(PeerPairTest, ASessionThePeerNeverConfirmsTimesOutAndTheNextMovesOn) {
    client.SetSendQueueTimeout(0.3);
    client.SetThreadWaitTimeout(10);
    const utf_string stuck = client.Send(kServerId, MemoryObject(10, "stuck"));
    const utf_string next = client.Send(kServerId, MemoryObject(20, "next"));
    client.Start();
    // Every confirmation of the first session is lost on its way back, so
    // the client sends its chunk 0 again on every exchange.
    const auto dropConfirmation = [&](QueueManifest_t& m) {
        const auto it = m.session.find(manifest::kOutSession);
        if (it != m.session.end() && it->second == stuck) m.session.clear();
    };
    const auto done = [&] { return clientSink->Of("send").size() == 2; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        StepExchange(client, server, nullptr, dropConfirmation);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto sent = clientSink->Of("send");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].sessionId, stuck);
    EXPECT_EQ(sent[0].status, kSessionTimeout);
    EXPECT_EQ(sent[0].code, 110);
    EXPECT_EQ(sent[1].sessionId, next);
    EXPECT_EQ(sent[1].status, kSessionSent);
    const auto received = serverSink->Of("receive");
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().bytes, Pattern(20));
}

}  // namespace
