#pragma once
// A loopback CONNECT proxy for the transport tests: listens on 127.0.0.1
// (or [::1]), records the head of every request, asks for basic
// authentication when it has credentials (407 without them or with wrong
// ones), and otherwise answers 200 and tunnels the bytes both ways. Only
// loopback targets are served (403 for any other); any method but CONNECT
// gets 400, a target that cannot be reached 502.
//
// Asio stays in TestProxy.cpp.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zvtesthub {

struct ProxyOptions {
    // [::1] in place of 127.0.0.1.
    bool ipv6 = false;
    // Basic authentication is asked for when the user is not empty.
    std::string user;
    std::string password;
    // Records each request head and then answers nothing (a proxy that
    // hangs).
    bool stall = false;
};

// One request the proxy read.
struct ProxyRequest {
    int connection = 0;
    // The head as received, up to and without the empty line.
    std::string head;
    // "CONNECT 127.0.0.1:443 HTTP/1.1"
    std::string requestLine;
    std::vector<std::pair<std::string, std::string>> headers;
    // The status the proxy answered.
    int status = 0;

    // The value of the header (any letter case); empty when absent.
    std::string Header(const std::string& name) const;
};

struct ProxyRecord {
    // Connections accepted.
    int accepted = 0;
    std::vector<ProxyRequest> requests;
    // Tunnels opened so far, and open now.
    int tunnels = 0;
    int openTunnels = 0;
    // Bytes carried through the tunnels: client to target, and back.
    std::uint64_t bytesUp = 0;
    std::uint64_t bytesDown = 0;
};

class TestProxy {
public:
    using EventSink_t = std::function<void(const std::string& line)>;

    explicit TestProxy(ProxyOptions options = ProxyOptions());
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    // Binds port 0 on the loopback address and starts the I/O thread;
    // throws std::runtime_error when it cannot.
    void Start();
    // Closes every connection and ends the I/O thread. Idempotent.
    void Stop();

    unsigned short Port() const;
    // "127.0.0.1" or "::1".
    std::string Host() const;
    // "http://127.0.0.1:port", the host bracketed for IPv6.
    std::string Url() const;

    ProxyRecord Snapshot() const;
    bool WaitUntil(const std::function<bool(const ProxyRecord&)>& condition,
                   std::chrono::milliseconds deadline);

    // Receives every event line; set before Start.
    void SetEventSink(EventSink_t sink);

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

// "Basic " and the Base64 text of user ":" password.
std::string BasicCredentials(const std::string& user, const std::string& password);

}  // namespace zvtesthub
