#pragma once
// Two peers wired back to back, without a network: each has a send queue and
// a receive queue, and one exchange carries a manifest (as XML text, the way
// a transport carries it) and at most one chunk each way.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"
#include "rpc_test_support.h"

namespace rpctest {

using namespace ywAsyncRpcCommon;

struct Peer {
    explicit Peer(const IDataCreator_ptr_t& creator = nullptr) : send(creator), receive(creator) {}
    SessionQueue_t send;
    SessionQueue_t receive;
    SessionResults_t sent;      // records of the send queue
    SessionResults_t received;  // records of the receive queue
};

// What one direction of an exchange carries.
struct Wire {
    QueueManifest_t manifest;
    byte_vector_t bytes;
    bool hasChunk = false;

    utf_string Entry(const utf_string& key) const {
        const auto it = manifest.session.find(key);
        return it == manifest.session.end() ? utf_string() : it->second;
    }
    bool Has(const utf_string& key) const { return manifest.session.count(key) != 0; }
};

// The manifest and chunk the peer sends next.
inline Wire Outgoing(Peer& from) {
    Wire wire;
    wire.manifest.ver = manifest::kVersion;
    from.receive.GetConfirmation(wire.manifest.session);
    wire.hasChunk = from.send.ProcessInput(wire.manifest, wire.bytes, from.sent);
    return wire;
}

// Hands the wire to the peer; through the XML text unless asked otherwise.
inline bool Incoming(Peer& to, const Wire& wire, bool viaXml = true) {
    QueueManifest_t manifest;
    if (viaXml) {
        manifest.FromXml(wire.manifest.ToXml());
    } else {
        manifest = wire.manifest;
    }
    to.send.SetConfirmation(manifest.session);
    return to.receive.ProcessOutput(manifest, wire.bytes.data(), wire.bytes.size(), to.received);
}

// Changes or drops (returns false) a wire on its way.
using Tamper_t = std::function<bool(Wire&)>;

// One call of the client to the server and its answer.
inline void Exchange(Peer& client, Peer& server, const Tamper_t& request = nullptr,
                     const Tamper_t& answer = nullptr) {
    Wire there = Outgoing(client);
    if (!request || request(there)) Incoming(server, there);
    Wire back = Outgoing(server);
    if (!answer || answer(back)) Incoming(client, back);
}

// Exchanges until the condition holds; false when it still fails after the
// given number of exchanges.
template <class Condition>
bool ExchangeUntil(Peer& client, Peer& server, Condition condition, int most = 20) {
    for (int i = 0; i < most; ++i) {
        if (condition()) return true;
        Exchange(client, server);
    }
    return condition();
}

// Bytes 0, 1, ..., 250, 0, 1, ... (a period that no chunk size divides).
inline byte_vector_t Pattern(std::size_t size) {
    byte_vector_t bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(i % 251);
    return bytes;
}

inline std::shared_ptr<CMemoryData> MemoryObject(std::size_t size, const utf_string& name) {
    auto data = std::make_shared<CMemoryData>(name);
    data->GetBuffer() = Pattern(size);
    return data;
}

inline const byte_vector_t& BytesOf(const SessionResult_t& result) {
    static const byte_vector_t none;
    const auto memory = std::dynamic_pointer_cast<CMemoryData>(result.GetEntry()->GetData());
    return memory ? memory->GetBuffer() : none;
}

// Status, code and text of a record in one line, for assertions.
inline std::string Outcome(const SessionResult_t& result) {
    return std::to_string(result.GetStatus()) + "/" + std::to_string(result.GetErrorCode()) + "/" +
           result.GetErrorMessage();
}

}  // namespace rpctest
