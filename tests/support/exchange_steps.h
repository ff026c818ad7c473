#pragma once
// One exchange of a client queue processor with a server queue processor
// wired back to back through the four steps, each side reporting its results
// as a transport does (manifest as XML text, chunk as bytes). Free of the
// test framework, so that benchmarks run the same exchange.
#include <functional>

#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"

namespace rpctest {

// Changes a manifest on its way.
using ManifestTamper_t = std::function<void(ywAsyncRpcCommon::QueueManifest_t&)>;

// The client's side of the start of an exchange with serverId, its results
// reported.
inline void ClientRequestTo(ywAsyncRpcCommon::QueueProcessor& client, const utf_string& serverId,
                            ywAsyncRpcCommon::QueueManifest_t& request,
                            ywAsyncRpcCommon::byte_vector_t& bytes) {
    ywAsyncRpcCommon::SessionResults_t results;
    client.ProcessClientInput(serverId, request, bytes, results);
    client.OnSendComplete(serverId, results);
}

// The client knows the server as serverId, the server the client as
// clientId; the tampers change the request or the answer on the wire.
inline void ExchangeSteps(ywAsyncRpcCommon::QueueProcessor& client, const utf_string& serverId,
                          ywAsyncRpcCommon::QueueProcessor& server, const utf_string& clientId,
                          const ManifestTamper_t& request = nullptr,
                          const ManifestTamper_t& reply = nullptr) {
    using namespace ywAsyncRpcCommon;
    QueueManifest_t outgoing;
    byte_vector_t requestBytes;
    ClientRequestTo(client, serverId, outgoing, requestBytes);
    if (request) request(outgoing);
    SessionResults_t results;

    QueueManifest_t received;
    received.FromXml(outgoing.ToXml());
    server.ServerInput(clientId, received, requestBytes, results);
    server.OnReceiveComplete(clientId, results);
    QueueManifest_t answer;
    byte_vector_t answerBytes;
    server.ServerOutput(clientId, answer, answerBytes, results);
    server.OnSendComplete(clientId, results);
    if (reply) reply(answer);

    QueueManifest_t back;
    back.FromXml(answer.ToXml());
    client.ClientOutput(serverId, back, answerBytes.data(), answerBytes.size(), results);
    client.OnReceiveComplete(serverId, results);
}

}  // namespace rpctest
