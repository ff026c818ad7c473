#pragma once
// A loopback HTTPS REST endpoint for the tests of the HTTPS client: listens
// on 127.0.0.1 (or [::1]), presents a given certificate chain, asks for a
// client certificate (any is accepted, none is required), records each
// request as it arrived (head, body, the SNI name and the client
// certificate) and answers each connection as the script says: a status
// with a body, or a stall (no TLS handshake, or no answer to the request).
//
// Everything runs on the endpoint's one I/O thread; the test thread scripts
// it and waits on its records with deadlines. Asio stays in RestEndpoint.cpp.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zvtesthub {

struct RestOptions {
    // PEM: the endpoint's certificate, then the rest of its chain.
    std::string certificateChainFile;
    std::string privateKeyFile;
    // [::1] in place of 127.0.0.1.
    bool ipv6 = false;
    // Ask the client for a certificate (recorded, never checked).
    bool requestClientCertificate = true;
};

// What the endpoint does with one connection.
struct RestReply {
    enum class Kind {
        Answer,          // reads the request, answers status, headers and body
        StallHandshake,  // accepts the connection and never starts TLS
        StallAnswer,     // reads the request and never answers
        Raw,             // reads the request, sends body as it is and
                         // keeps the connection open
    };

    Kind kind = Kind::Answer;
    int status = 200;
    // The reason phrase; empty takes the standard phrase of the status
    // (or "Status" for a code without one).
    std::string reason;
    std::string body;
    // Header fields after "Content-Length", in order.
    std::vector<std::pair<std::string, std::string>> headers;

    static RestReply Status(int status, std::string body = std::string());
    static RestReply StalledHandshake();
    static RestReply StalledAnswer();
    // The bytes of a whole answer, sent unchanged (a hostile server).
    static RestReply Raw(std::string bytes);
};

// One request the endpoint read.
struct RestRequest {
    int connection = 0;
    // The head as received, up to and without the empty line.
    std::string head;
    // "POST /zorvik/agentmanagement/api/AgentUninstalled HTTP/1.1"
    std::string requestLine;
    // In the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The server name the client sent (empty without SNI).
    std::string sni;
    // PEM of the client's certificate; empty when it presented none.
    std::string clientCertificate;

    // The value of the header (any letter case); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct RestRecord {
    // TCP connections accepted.
    int accepted = 0;
    // TLS handshakes that completed.
    int handshakes = 0;
    std::vector<RestRequest> requests;
    // Connections that failed before a request was read (TLS errors).
    std::vector<std::string> failures;
};

class RestEndpoint {
public:
    using EventSink_t = std::function<void(const std::string& line)>;

    explicit RestEndpoint(RestOptions options);
    ~RestEndpoint();
    RestEndpoint(const RestEndpoint&) = delete;
    RestEndpoint& operator=(const RestEndpoint&) = delete;

    // Builds the TLS context, binds port 0 on the loopback address and
    // starts the I/O thread; throws std::runtime_error when it cannot.
    void Start();
    // Closes every connection and ends the I/O thread. Idempotent.
    void Stop();

    unsigned short Port() const;
    // "127.0.0.1" or "::1".
    std::string Host() const;

    // The next connections get these replies, in order; once they are used
    // up, connections get the default reply (at first: 200, empty body).
    void Script(const RestReply& reply);
    void SetDefaultReply(const RestReply& reply);

    RestRecord Snapshot() const;
    // Waits until the condition holds on the records; false at the deadline.
    bool WaitUntil(const std::function<bool(const RestRecord&)>& condition,
                   std::chrono::milliseconds deadline);

    // Receives every event line; set before Start.
    void SetEventSink(EventSink_t sink);

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace zvtesthub
