// Moving data objects between two session queues wired back to back, with
// the manifest written and parsed as XML each way (what a transport
// carries), against a bare copy of the same bytes in chunks of the same size
// into a growing buffer (the least any chunked transfer has to do).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"

namespace {

using namespace ywAsyncRpcCommon;

constexpr std::size_t kChunk = SessionQueue_t::kDefaultReadSize;

std::shared_ptr<CMemoryData> Payload(std::size_t size) {
    auto data = std::make_shared<CMemoryData>(utf_string("payload"));
    data->GetBuffer().assign(size, 0x5a);
    return data;
}

struct Peer {
    SessionQueue_t send{nullptr};
    SessionQueue_t receive{nullptr};
    SessionResults_t sent;
    SessionResults_t received;
};

// One direction of an exchange: manifest and chunk out of one peer, through
// the XML text, into the other.
void Carry(Peer& from, Peer& to) {
    QueueManifest_t out;
    out.ver = manifest::kVersion;
    byte_vector_t bytes;
    from.receive.GetConfirmation(out.session);
    from.send.ProcessInput(out, bytes, from.sent);
    QueueManifest_t in;
    in.FromXml(out.ToXml());
    to.send.SetConfirmation(in.session);
    to.receive.ProcessOutput(in, bytes.data(), bytes.size(), to.received);
}

void BM_SessionQueueTransfer(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto payload = Payload(size);
    Peer client, server;
    for (auto _ : state) {
        client.send.Add(payload);
        while (client.sent.empty()) {
            Carry(client, server);
            Carry(server, client);
        }
        benchmark::DoNotOptimize(server.received.front());
        client.sent.clear();
        server.received.clear();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionQueueTransfer)->Arg(1024)->Arg(8 << 20)->UseRealTime();

void BM_BareChunkedCopy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto payload = Payload(size);
    const byte_vector_t& source = payload->GetBuffer();
    for (auto _ : state) {
        byte_vector_t target;
        byte_vector_t chunk;
        std::size_t pos = 0;
        do {
            const std::size_t n = std::min(kChunk, size - pos);
            chunk.assign(source.begin() + static_cast<std::ptrdiff_t>(pos),
                         source.begin() + static_cast<std::ptrdiff_t>(pos + n));
            target.resize(pos + n);
            if (n != 0) std::memcpy(target.data() + pos, chunk.data(), n);
            pos += n;
        } while (pos < size);
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareChunkedCopy)->Arg(1024)->Arg(8 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
