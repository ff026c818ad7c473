// The plug-in's side of its channel to the agent: the bytes the agent
// writes on the endpoint's socket (each reply a 32-bit little-endian length
// and its bytes), read by the plug-in's exchange client as its polling loop
// uses it: a ping, then exchanges, each carrying what the client queue
// processor has to send and handing the agent's manifest and data to it.
// The input is everything the agent end writes before it closes its side;
// the run ends at the first call that fails.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Agent.Interprocess.Comm/IpcNames.h"
#include "Agent.Interprocess.Comm/MqBase.h"
#include "Agent.Plugin.Client/SyncIpcExchangeClient.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "core/host/UniqueFd.h"
#include "core/host/directories.h"
#include "fuzz_support.h"

namespace pt = boost::posix_time;

namespace {

using zvfuzz::Require;

// What the socket buffers hold without a reader.
constexpr std::size_t kMaxInput = 64 * 1024;
// A ping and this many exchanges at most.
constexpr int kMostExchanges = 16;
constexpr const char* kServerId = "agent-device";

// The agent's end: the socket the client end's name leads to, in the
// application-data folder of this process.
struct AgentEnd {
    AgentEnd() : appData("zvfuzz-plugin-ipc") {
        ::setenv(zv::directories::kAppDataEnvironmentVariable, appData.path().c_str(), 1);
        boost::filesystem::create_directories(appData / "tmp");
        endpoint = "fuzz." + std::to_string(::getpid()) + ".YWWP";
        const std::string folder = zvIPC::MqBase::SocketFolder();
        ::mkdir(folder.c_str(), 0700);
        const std::string path = folder + "/" + zvIPC::NameHelper::PairName(endpoint, "");
        listener = ywCore::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        Require(path.size() < sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        Require(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
                    0 &&
                ::listen(listener.get(), 4) == 0);
    }

    zvfuzz::ScratchFolder appData;
    std::string endpoint;
    ywCore::UniqueFd listener;
};

// One cycle of the polling loop after its ping.
void Exchange(ywAsyncRpcCommon::IpcExchangeClient_t& client,
              ywAsyncRpcCommon::QueueProcessor& processor) {
    processor.AddCache(kServerId);
    ywAsyncRpcCommon::QueueManifest_t manifest;
    ywAsyncRpcCommon::byte_vector_t data;
    ywAsyncRpcCommon::SessionResults_t sent;
    processor.ProcessClientInput(kServerId, manifest, data, sent);
    processor.OnSendComplete(kServerId, sent);
    ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t reply;
    client.sync_exchange("fuzz-client", manifest.ToXml(), data, reply, nullptr);
    Require(static_cast<bool>(reply));
    ywAsyncRpcCommon::SessionResults_t received;
    processor.ProcessClientOutput(kServerId, *reply, received);
    processor.OnReceiveComplete(kServerId, received);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static AgentEnd agent;
    if (size > kMaxInput) return 0;
    const std::unique_ptr<ywCore::credential> noCredential;
    ywAsyncRpcCommon::IpcExchangeClient_t client(
        agent.endpoint, noCredential,
        zvIPC::MqTimeouts(pt::milliseconds(1), pt::seconds(30), nullptr));
    // The client is connected (its connection waits in the backlog); all
    // the agent's bytes are there before the client reads, then its end.
    const ywCore::UniqueFd peer(::accept4(agent.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    Require(peer.get() >= 0);
    Require(zvfuzz::WriteAll(peer.get(), data, size));
    ::shutdown(peer.get(), SHUT_WR);

    ywAsyncRpcCommon::ClientQueueProcessorImpl processor("fuzz");
    try {
        client.call_ping(0, nullptr);
        Require(client.IsBound());
        for (int i = 0; i < kMostExchanges; ++i) Exchange(client, processor);
    } catch (const std::exception&) {
        // The end of the bytes, or a reply the client refused.
    }
    return 0;
}
