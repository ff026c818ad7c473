#pragma once
// A loopback websocket hub for the transport tests: a TLS websocket server
// on 127.0.0.1 (or [::1]) that serves the three hub paths, presents a given
// certificate chain, requires a client certificate that verifies against a
// given CA file, records what each connection sends (request line and
// headers, frames, close code and reason), answers register frames with its
// server ID and answers exchange calls either from a script or through a
// server queue processor with a long-poll hold.
//
// Everything the hub does runs on its one I/O thread, except the queue
// mode's holds, which wait on a thread per connection. The test thread
// scripts the hub and waits on its records with deadlines; a sink receives
// every event as one text line (the zvtesthub program prints them).
//
// Websocketpp and Asio stay in TestHub.cpp.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ywAsyncRpcCommon {
class ServerQueueProcessorImpl;
}

namespace zvtesthub {

// The paths the hub serves; a handshake for any other resource is refused.
extern const char* const kHubPaths[3];

// What a connection may negotiate.
enum class TlsVersions {
    // As the server context builder leaves it for the options' protocol:
    // TLS 1.2 at most.
    Default,
    // TLS 1.1 and nothing else, at security level 0 (OpenSSL 3 allows
    // TLS 1.1 only there): the options' protocol and cipher list are
    // replaced by "tls10" and "DEFAULT:@SECLEVEL=0".
    Tls11Only,
    // TLS 1.3 and nothing else.
    Tls13Only,
};

enum class HubMode {
    // Each call is answered by the next scripted action (else the default).
    Scripted,
    // Each call goes through the queue processor; a call that yields
    // nothing is held until the processor has data for the device or the
    // hold time passes.
    Queue,
};

struct HubOptions {
    // PEM: the hub's certificate, then the rest of its chain.
    std::string certificateChainFile;
    std::string privateKeyFile;
    // PEM: client certificates must verify against these.
    std::string clientCaFile;
    // False asks for a client certificate without requiring one, as the
    // provisioning hub does for clients that have none yet.
    bool requireClientCertificate = true;
    // [::1] in place of 127.0.0.1.
    bool ipv6 = false;
    // The port to listen on; 0 takes a free one.
    std::uint16_t port = 0;
    std::string serverId = "ZVTESTHUB.ZUR";
    // The server context builder's settings.
    std::string protocol = "tls12";
    std::string cipherList = "DEFAULT";
    TlsVersions versions = TlsVersions::Default;
    HubMode mode = HubMode::Scripted;
    std::chrono::milliseconds holdTime{25000};
    // Register frames are answered with the server ID.
    bool answerRegister = true;
    // Queue mode: the program runs the hub's task mode (HubTasks.h) over the
    // processor; the hub itself does not read it.
    bool tasks = false;
    // Queue mode: the processor that serves the calls (not owned, started
    // by its owner); null makes the hub use a started processor of its own.
    ywAsyncRpcCommon::ServerQueueProcessorImpl* processor = nullptr;
};

// What the hub does with one exchange call.
struct Action {
    enum class Kind {
        Reply,       // an Exchange with manifest and data
        ReplyEmpty,  // an Exchange with empty manifest and data
        Silent,      // nothing
        ReplyLate,   // Reply after the delay
        Echo,        // an Exchange with the call's own manifest and data
        Text,        // a text frame holding `bytes`
        Raw,         // a binary frame holding `bytes` as they are
        Close,       // closes the connection with the code and reason
    };

    Kind kind = Kind::Silent;
    std::string manifest;
    std::string data;
    std::chrono::milliseconds delay{0};
    std::string bytes;
    std::uint16_t closeCode = 1000;
    std::string closeReason;

    static Action Reply(std::string manifest, std::string data);
    static Action Empty();
    static Action Silence();
    static Action Late(std::chrono::milliseconds delay, std::string manifest, std::string data);
    static Action EchoCall();
    static Action TextFrame(std::string text);
    static Action RawFrame(std::string bytes);
    static Action CloseWith(std::uint16_t code, std::string reason);
};

// The opening handshake of one connection.
struct Handshake {
    int connection = 0;
    // "GET /zorvik/agentmanagement/msg?clientId=... HTTP/1.1"
    std::string requestLine;
    std::string resource;
    std::vector<std::pair<std::string, std::string>> headers;
    bool accepted = false;
    // The client presented a certificate in the TLS handshake.
    bool clientCertificate = false;

    // The value of the header (any letter case); empty when absent.
    std::string Header(const std::string& name) const;
};

// One frame the hub received.
struct Frame {
    int connection = 0;
    bool binary = false;
    std::string payload;
};

// One decoded exchange call.
struct Call {
    int connection = 0;
    std::string deviceId;
    std::string manifest;
    std::string data;
};

// A close the hub received from a client (or saw when the connection
// ended without one: code 1006).
struct Closed {
    int connection = 0;
    int code = 0;
    std::string reason;
};

// A connection that failed before or during its opening (TLS handshake,
// refused path), with websocketpp's and the TLS layer's error texts.
struct Failure {
    int connection = 0;
    std::string message;
};

struct HubRecord {
    std::vector<Handshake> handshakes;
    std::vector<Frame> frames;
    std::vector<Call> calls;
    std::vector<Closed> closes;
    std::vector<Failure> failures;
    // Register frames received.
    int registers = 0;
    // Replies the hub sent to calls (queue mode and scripted), in order.
    std::vector<Call> replies;
    // Connections that opened, and that are open now.
    int opened = 0;
    int open = 0;
    // Queue mode: calls being held now, and calls held so far.
    int holding = 0;
    int held = 0;
    // Queue mode: the times a hold's wait ended with nothing to act on (no
    // data for the device, no new call, no stop, hold time left).
    int idleWakes = 0;
};

class TestHub {
public:
    using EventSink_t = std::function<void(const std::string& line)>;

    explicit TestHub(HubOptions options);
    // Stops the hub.
    ~TestHub();
    TestHub(const TestHub&) = delete;
    TestHub& operator=(const TestHub&) = delete;

    // Builds the TLS context, binds port 0 on the loopback address and
    // starts the I/O thread; throws std::runtime_error (or the builder's
    // exception) when any of that fails.
    void Start();
    // Closes open connections with 1001, ends the holds and the I/O
    // thread. Idempotent.
    void Stop();

    unsigned short Port() const;
    // "127.0.0.1" or "::1".
    std::string Host() const;
    // "wss://host:port/<path>?clientId=<clientId>", the host bracketed
    // for IPv6.
    std::string Url(const std::string& path, const std::string& clientId) const;

    // Scripted mode: the next calls get these actions, in order; once they
    // are used up, calls get the default action (at first Silence).
    void Script(const Action& action);
    void SetDefaultAction(const Action& action);
    void SetServerId(const std::string& serverId);
    // Queue mode.
    void SetHoldTime(std::chrono::milliseconds holdTime);
    ywAsyncRpcCommon::ServerQueueProcessorImpl& Processor();

    // Direct sends on a connection (0: the newest open one). False when
    // there is no such open connection or the send failed.
    bool Push(int connection, const std::string& manifest, const std::string& data);
    bool SendText(int connection, const std::string& text);
    bool SendRaw(int connection, const std::string& bytes);
    bool Close(int connection, std::uint16_t code, const std::string& reason);

    HubRecord Snapshot() const;
    // Waits until the condition holds on the records; false at the deadline.
    bool WaitUntil(const std::function<bool(const HubRecord&)>& condition,
                   std::chrono::milliseconds deadline);
    bool WaitForCalls(std::size_t count, std::chrono::milliseconds deadline);
    bool WaitForFrames(std::size_t count, std::chrono::milliseconds deadline);
    bool WaitForCloses(std::size_t count, std::chrono::milliseconds deadline);

    // Receives every event line; set before Start.
    void SetEventSink(EventSink_t sink);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Lower-case hex of the bytes, and back; FromHex throws
// std::invalid_argument on odd lengths and non-hex characters.
std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);

}  // namespace zvtesthub
