#pragma once
// The server's side of the agent's plain-HTTP server-initiated mode, played
// in the test process: the shared-secret ping, then a task manager over a
// client queue processor whose exchanges go to the agent's HTTP endpoint as
// "exchange" requests, polled by a thread of its own. Messages go to the
// agent as the hub's task mode sends them (zvtesthub::HubTasks), and what
// the agent sends back is recorded the same way (Tasks().Snapshot()).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "HubTasks.h"
#include "agent_hub_support.h"
#include "core/text/codecs.h"
#include "core/text/rjson.h"
#include "wait_until.h"

namespace programtest {

// One HTTP request to the loopback port; the answer's head and body (as
// its Content-Length gives it), empty when no connection was made.
inline std::string HttpPut(int port, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string request =
            "PUT /zorvik/agent/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
                answer.append(buffer, static_cast<std::size_t>(n));
                const auto head = answer.find("\r\n\r\n");
                if (head == std::string::npos) continue;
                const auto length = answer.find("Content-Length: ");
                if (length == std::string::npos || length > head) break;
                const std::size_t size = std::stoul(answer.substr(length + 16));
                if (answer.size() >= head + 4 + size) break;
            }
        }
    }
    ::close(fd);
    return answer;
}

inline bool IsHttpOk(const std::string& answer) {
    return answer.rfind("HTTP/1.1 200", 0) == 0 || answer.rfind("HTTP/1.0 200", 0) == 0;
}

// The ping a server that knows the secret sends over plain HTTP: no
// certificate, and the hash over the challenge, the data and the secret.
inline std::string SignedPlainPing(const std::string& secret) {
    const std::string challenge = "client-challenge";
    const std::string data = "ping-data";
    const std::string signed_text = challenge + data + secret;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
             digest);
    return "{\"ver\":\"2.0\",\"func\":\"ping\",\"data\":\"" + data + "\",\"ss_cc\":\"" + challenge +
           "\",\"ss_cert\":\"\",\"ss_hash\":\"" +
           ywCore::Base64Encode(digest, sizeof(digest), false) + "\"}";
}

// The agent's configuration as Configure writes it, with no hub targets,
// the local HTTP server on at the port with plain HTTP, and the shared
// secret as an earlier provisioning stored it (enciphered at the start).
inline void ConfigurePlainHttpAgent(const AgentFolder& folder, int port,
                                    const std::string& secret) {
    Configure(folder, {}, true);
    std::string config = zvtest::ReadFile(folder.Program() + ".cfg");
    config.insert(config.find("</executer>"), "<HttpServer>true</HttpServer><HttpServerPort>" +
                                                  std::to_string(port) +
                                                  "</HttpServerPort><HttpServerProtocol>http</"
                                                  "HttpServerProtocol>");
    config.insert(config.find("</certificate>"),
                  "<SharedSecret>" +
                      ywCore::Base64Encode(reinterpret_cast<const unsigned char*>(secret.data()),
                                           secret.size(), false) +
                      "</SharedSecret>");
    zvtest::WriteFile(folder.Program() + ".cfg", config);
}

// The daemon run of the agent for this mode.
inline std::vector<std::string> PlainHttpAgentArguments() {
    return {"-daemon", "detach=false", "loglevel=29", "logtype=65537"};
}

class PlainHttpServer {
public:
    // The server polls the agent at the port as `serverId` (a server
    // device, "<name>.ZUR") and knows it as `agentId`.
    PlainHttpServer(int port, std::string secret, std::string serverId, std::string agentId)
        : m_port(port),
          m_secret(std::move(secret)),
          m_serverId(std::move(serverId)),
          m_agentId(std::move(agentId)) {
        m_processor.Start();
    }
    ~PlainHttpServer() {
        m_stop = true;
        if (m_poller.joinable()) m_poller.join();
        m_tasks.reset();
        m_processor.Stop(1000);
    }
    PlainHttpServer(const PlainHttpServer&) = delete;
    PlainHttpServer& operator=(const PlainHttpServer&) = delete;

    // Pings until the agent accepts the secret, then polls; false when no
    // ping passed within the wait.
    bool Connect(std::chrono::milliseconds wait) {
        std::string answer;
        if (!zvtest::WaitUntil(
                [&] {
                    answer = HttpPut(m_port, SignedPlainPing(m_secret));
                    return IsHttpOk(answer);
                },
                wait)) {
            return false;
        }
        m_poller = std::thread([this] { Poll(); });
        return true;
    }

    // Sends the message, with the files as attachments, to the agent's
    // "ah_AMS2AgentHandler"; its "MessageId".
    std::string Send(const ywAsyncRpcCommon::CPropertyMap& message,
                     std::chrono::milliseconds timeout,
                     const std::vector<std::string>& attachments = {}) {
        return m_tasks->SendAgentMessage(m_agentId, message, timeout, attachments);
    }
    zvtesthub::HubTasks& Tasks() { return *m_tasks; }
    // Exchanges the agent refused or that failed on the way.
    int FailedExchanges() const { return m_failed.load(); }

private:
    // One exchange: what the processor has for the agent goes out, what the
    // agent answers comes in. False when it failed; `busy` tells whether
    // data went either way.
    bool Exchange(bool& busy) {
        using namespace ywAsyncRpcCommon;
        QueueManifest_t request;
        byte_vector_t bytes;
        SessionResults_t results;
        m_processor.ProcessClientInput(m_agentId, request, bytes, results);
        m_processor.OnSendComplete(m_agentId, results);
        zv::rjson call = zv::rjson::object();
        call.add("ver", "2.0")
            .add("func", "exchange")
            .add("id", m_serverId)
            .add("manifest", request.ToXml())
            .add("data", ywCore::Base64Encode(bytes, true));
        const std::string answer = HttpPut(m_port, call.write());
        const auto body = answer.find("\r\n\r\n");
        if (!IsHttpOk(answer) || body == std::string::npos) return false;
        const zv::rjson reply = zv::rjson::parse(answer.substr(body + 4));
        if (!reply.is_object()) return false;
        const std::string manifest = reply.has("manifest") ? reply.at("manifest").to_string() : "";
        const std::vector<unsigned char> data =
            ywCore::Base64Decode(reply.has("data") ? reply.at("data").to_string() : "");
        ClientExchangeData_t exchange;
        exchange.SetCommand(manifest.c_str(), manifest.size());
        exchange.SetData(data.data(), data.size());
        m_processor.ProcessClientOutput(m_agentId, exchange, results);
        m_processor.OnReceiveComplete(m_agentId, results);
        busy = !bytes.empty() || !data.empty();
        return true;
    }

    // Exchanges back to back while data flows (a large attachment takes
    // many), else one every 100 ms.
    void Poll() {
        while (!m_stop) {
            bool busy = false;
            if (!Exchange(busy)) ++m_failed;
            if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    const int m_port;
    const std::string m_secret;
    const std::string m_serverId;
    const std::string m_agentId;
    ywAsyncRpcCommon::ClientQueueProcessorImpl m_processor{"PlainHttpServerQP"};
    std::unique_ptr<zvtesthub::HubTasks> m_tasks =
        std::make_unique<zvtesthub::HubTasks>(m_processor, [](const std::string&) {});
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_failed{0};
    std::thread m_poller;
};

}  // namespace programtest
