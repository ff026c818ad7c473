// A binary frame from a server hub as the agent's websocket client reads
// it: the frame parsed and dispatched (a register answer, an exchange
// answer), and the manifest of an exchange answer read as the client queue
// processor reads it.
#include <google/protobuf/stubs/logging.h>

#include <boost/asio/ssl/verify_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "Provision.Client.Lib/websocket/WebSocketClientBase.h"
#include "bare_ws_client.h"

namespace {

using ProvisionClientLib::ConnectionTarget_t;

// A client that is never connected: the frames reach it as the I/O thread
// would hand them over.
using UnconnectedClient = zvtest::BareWebSocketClient;

ConnectionTarget_t Target() {
    ConnectionTarget_t target;
    target.address = "127.0.0.1";
    target.port = "1";
    return target;
}

}  // namespace

// Without NDEBUG (asserts stay on in the fuzz builds) the generated parser
// also checks that string fields hold UTF-8 and writes a line to standard
// error for each that does not; the product is built with NDEBUG and never
// makes them. Fatal messages still end the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto client = std::make_shared<UnconnectedClient>(Target(), "MessagingHub",
                                                      "zorvik/agentmanagement/msg", "F.YWA");
    client->OnBinaryMessage(std::string(reinterpret_cast<const char*>(data), size));
    // An answer that carried a manifest waits for the poll.
    RPC_STATUS status = 0;
    ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t reply;
    client->poll_async_exchange(status, reply, 0, nullptr, nullptr);
    if (reply) {
        ywAsyncRpcCommon::QueueManifest_t manifest;
        manifest.FromXml(reply->GetInputManifest());
        ywAsyncRpcCommon::byte_vector_t bytes;
        reply->GetData(bytes);
    }
    client->GetServerId();
    return 0;
}
