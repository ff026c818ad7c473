// A client queue processor and a server queue processor in one process,
// moving data objects through the client's exchange steps and the server's
// ProcessSyncCall (manifest as XML text, chunk in the exchange buffers, as a
// transport carries them), against a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"

namespace {

using namespace ywAsyncRpcCommon;

std::shared_ptr<CMemoryData> Payload(std::size_t size) {
    auto data = std::make_shared<CMemoryData>(utf_string("payload"));
    data->GetBuffer().assign(size, 0x5a);
    return data;
}

// Counts the sessions the client has sent in full.
class SentCounter : public IQueueProcessorEvent {
public:
    void OnSendComplete(QueueProcessor&, const utf_string&, const SessionResult_t&) override {
        ++sent;
    }
    void OnReceiveComplete(QueueProcessor&, const utf_string&, const SessionResult_t&) override {}
    void OnClientDisconnect(QueueProcessor&, const utf_string&, const ClientInfo_t&) override {}
    void OnClientConnect(QueueProcessor&, const utf_string&, const ClientInfo_t&) override {}
    void OnWakeup(QueueProcessor&, DWORD, ywCore::IEasyThread::counter_t) override {}
    std::atomic<int> sent{0};
};

void Exchange(QueueProcessor& client, ServerQueueProcessorImpl& server) {
    QueueManifest_t request;
    byte_vector_t bytes;
    SessionResults_t results;
    client.ProcessClientInput("server", request, bytes, results);
    client.OnSendComplete("server", results);

    ExchangeBuffer_t reply;
    ServerExchangeData_t data("client", request.ToXml(), &reply.Get());
    if (!bytes.empty()) data.GetInputData().Write(0, bytes);
    server.ProcessSyncCall(data, nullptr);

    ClientExchangeData_t answer;
    answer.SetCommand(reply.Get().command, static_cast<std::size_t>(reply.Get().commandSize));
    answer.SetData(reply.Get().data, static_cast<std::size_t>(reply.Get().dataSize));
    client.ProcessClientOutput("server", answer, results);
    client.OnReceiveComplete("server", results);
}

void BM_QueueProcessorPair(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto payload = Payload(size);
    ClientQueueProcessorImpl client("BenchClientQP");
    ServerQueueProcessorImpl server("BenchServerQP", 1, 2, 100);
    auto counter = std::make_shared<SentCounter>();
    client.AddEvent(counter);
    for (auto _ : state) {
        const int before = counter->sent.load();
        client.Send("server", payload);
        while (counter->sent.load() == before) Exchange(client, server);
    }
    // The server's receive sessions end as they complete; nothing to drop.
    server.Stop(1000);
    client.Stop(1000);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueProcessorPair)->Arg(1024)->Arg(1 << 20)->UseRealTime();

void BM_PlainMemcpy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto payload = Payload(size);
    const byte_vector_t& source = payload->GetBuffer();
    for (auto _ : state) {
        byte_vector_t target(size);
        std::memcpy(target.data(), source.data(), size);
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainMemcpy)->Arg(1024)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
