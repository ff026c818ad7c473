#pragma once
// The hub's certificates in a fresh folder, the options of a hub and of a
// raw client over them, and the frames of the protocol.
#include <chrono>
#include <string>

#include "AgentWebSocketMessages.pb.h"
#include "HubCertificates.h"
#include "RawClient.h"
#include "TestHub.h"
#include "temp_folder.h"

namespace hubtest {

using namespace std::chrono_literals;

struct HubFiles {
    zvtest::TempFolder folder{"zv-hub"};
    zvtesthub::HubCertificates certificates{folder.str()};
    const std::string& ca = certificates.caFile;
    const std::string& caKey = certificates.caKeyFile;
    const std::string& agent = certificates.agentFile;
    const std::string& agentKey = certificates.agentKeyFile;
    const std::string& strangerCert = certificates.strangerFile;
    const std::string& strangerKey = certificates.strangerKeyFile;
};

inline zvtesthub::HubOptions HubOptionsFor(const HubFiles& files) {
    zvtesthub::HubOptions options;
    options.certificateChainFile = files.ca;
    options.privateKeyFile = files.caKey;
    options.clientCaFile = files.ca;
    return options;
}

// The agent's certificate, the hub verified against the CA.
inline zvtesthub::RawClientOptions ClientFor(const HubFiles& files, const std::string& url) {
    zvtesthub::RawClientOptions options;
    options.url = url;
    options.certificateFile = files.agent;
    options.privateKeyFile = files.agentKey;
    options.caFile = files.ca;
    return options;
}

inline const char* MsgPath() {
    return zvtesthub::kHubPaths[0];
}

inline std::string RegisterFrame() {
    return std::string("\x0A\x02\x0A\x00", 4);
}

inline std::string CallFrame(const std::string& deviceId, const std::string& manifest,
                             const std::string& data) {
    AgentWebSocketMessages::WebSocketMessage message;
    message.mutable_exchange()->set_device_id(deviceId);
    message.mutable_exchange()->set_manifest(manifest);
    message.mutable_exchange()->set_data(data);
    return message.SerializeAsString();
}

// The exchange of a frame the client received; false when it holds none.
inline bool ExchangeOf(const zvtesthub::RawMessage& received,
                       AgentWebSocketMessages::Exchange& exchange) {
    AgentWebSocketMessages::WebSocketMessage message;
    if (!received.binary || !message.ParsePartialFromString(received.payload) ||
        !message.IsInitialized() || !message.has_exchange()) {
        return false;
    }
    exchange = message.exchange();
    return true;
}

}  // namespace hubtest
