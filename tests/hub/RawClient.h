#pragma once
// A bare websocketpp TLS client for the hub's own tests and for the
// transport benchmark's baseline: connects to a URL (directly or through a
// CONNECT proxy), presents a client certificate, verifies the server
// against a CA file when one is given, sends frames and records what it
// receives. Its handlers run on its own I/O thread; the caller waits on
// the records with deadlines. One connection per object.
//
// Websocketpp and Asio stay in RawClient.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zvtesthub {

struct RawClientOptions {
    std::string url;
    // PEM files; empty: no client certificate.
    std::string certificateFile;
    std::string privateKeyFile;
    // PEM: the server's certificate must verify against it; empty: any
    // certificate is taken (only for loopback peers of tests).
    std::string caFile;
    // "http://127.0.0.1:port"; empty: direct.
    std::string proxy;
    std::string proxyUser;
    std::string proxyPassword;
    // Protocol bounds (TLS1_1_VERSION ...; 0: OpenSSL's own) and cipher
    // list (empty: OpenSSL's own).
    int minVersion = 0;
    int maxVersion = 0;
    std::string cipherList;
    // Added to the opening handshake.
    std::map<std::string, std::string> headers;
};

struct RawMessage {
    bool binary = false;
    std::string payload;
};

class RawClient {
public:
    RawClient();
    // Stops the I/O thread; an open connection is dropped.
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Connects and waits for the open (true) or the failure (false, with
    // FailureText set) within the deadline.
    bool Connect(const RawClientOptions& options, std::chrono::milliseconds deadline);
    bool SendBinary(const std::string& bytes);
    bool SendText(const std::string& text);
    // Closes with the code and reason and waits until the connection has
    // ended; false at the deadline.
    bool Close(std::uint16_t code, const std::string& reason, std::chrono::milliseconds deadline);

    std::vector<RawMessage> Messages() const;
    bool WaitForMessages(std::size_t count, std::chrono::milliseconds deadline);
    // Waits until the connection has ended (closed by either side or failed).
    bool WaitClosed(std::chrono::milliseconds deadline);
    // Called on the I/O thread for every message, before it is recorded;
    // set before Connect.
    void SetMessageHandler(std::function<void(const RawMessage&)> handler);

    bool IsOpen() const;
    // The close code and reason the server sent; 0 before a close.
    int RemoteCloseCode() const;
    std::string RemoteCloseReason() const;
    // The error text of a failed connection.
    std::string FailureText() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace zvtesthub
