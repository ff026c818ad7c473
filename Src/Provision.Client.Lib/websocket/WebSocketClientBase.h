#pragma once
// The agent's transport to a server hub: one TLS websocket connection to one
// hub of one connection target, carrying the asynchronous exchange calls of
// a client loop. Concrete clients supply the client certificate, the proxy
// settings, the exchange buffers and the verdict on the server's
// certificate.
//
// Every instance is owned through a shared pointer: the library handlers
// and the I/O thread hold weak references and lock them while they run. The
// I/O thread keeps the client alive while it runs, so owners call Unbind
// (or Stop) before they drop a client. A stopped client holds no thread and
// no descriptor: owners that keep it for a while keep only the object.
//
// The websocket library stays inside the source file: users of this header
// do not compile the networking library.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "AsyncRpcCommon/processors/AsyncExchangeClient.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "certmgmt/CertContext.h"
#include "certmgmt/CertificateInfo.h"
#include "certmgmt/ClientCertificate.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace boost {
namespace asio {
namespace ssl {
class context;
class verify_context;
}  // namespace ssl
}  // namespace asio
}  // namespace boost

struct ssl_st;

namespace AgentWebSocketMessages {
class WebSocketMessage;
}  // namespace AgentWebSocketMessages

namespace ProvisionClientLib {

// The status of an exchange poll whose connection closed during the call.
constexpr RPC_STATUS kRpcStatusNotConnected = 107;

// The websocket library's access and error log channels for the agent's
// log settings: nothing while logging is off, more with verbose logging.
// The library's development channel, which would show the proxy request
// with its credentials, is never among them.
std::uint32_t aLogLevel();
std::uint32_t eLogLevel();

// What an operator reads about a connection to the host and port that
// failed with the error: a refused connection, a host name that does not
// resolve, a time-out (of the connect, the TLS or the websocket handshake)
// and a failed TLS handshake each name their cause; anything else gives the
// error's own text.
utf_string DescribeConnectionFailure(const std::error_code& error, const utf_string& host,
                                     const utf_string& port);

class WebSocketClientBase : public ywAsyncRpcCommon::IAsyncExchangeClient,
                            public std::enable_shared_from_this<WebSocketClientBase> {
public:
    class IOThread;

    // Names the client and builds the hub's URL; nothing is connected.
    WebSocketClientBase(const ConnectionTarget_t& target, const utf_string& hubName,
                        const utf_string& hubPath, const utf_string& connectionDeviceId);
    ~WebSocketClientBase() override;

    WebSocketClientBase(const WebSocketClientBase&) = delete;
    WebSocketClientBase& operator=(const WebSocketClientBase&) = delete;

    // Init, Start to the status listeners, then StartInternal. Returns when
    // the websocket is open, raises otherwise.
    void Start(DWORD timeout, ywCore::event_handle_t stopEvent);
    // A fresh library endpoint with its log outputs and handlers.
    void Init();
    // Connects and waits for the open event, the stop event (when given) or
    // the time-out; raises unless the websocket opened.
    void StartInternal(DWORD timeout, ywCore::event_handle_t stopEvent);
    // Queues the connection to the URL and starts the I/O thread.
    void start(const utf_string& url);
    // Closes the connection (1001, empty reason), waits for it to close,
    // ends the I/O thread and releases the connection's event loop (its
    // descriptors and its name-lookup thread) at once. On the I/O thread
    // itself it only closes and lets the thread go: the thread ends on its
    // own and takes the event loop with it. The client stays usable (status
    // queries, a new Start, destruction).
    void Stop(DWORD wait_ms);

    bool IsBound() override;
    utf_string call_ping_impl(long timeout, ywCore::event_handle_t event) override;
    void begin_async_exchange(const utf_string& deviceId, const std::string& manifest,
                              const std::vector<unsigned char>& data, long timeout,
                              ywCore::event_handle_t event) override;
    // Hands out the answers with data in their order of arrival, each once,
    // before it reports a connection that closed during the call (status
    // 107, empty data). The wake and shutdown events may be empty: the wait
    // then leaves them out.
    std::pair<std::uint64_t, bool> poll_async_exchange(
        RPC_STATUS& status, ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t& data, long timeout,
        ywCore::event_handle_t wakeEvent, ywCore::event_handle_t shutdownEvent) override;
    bool RequestCancel() override;
    bool Abort() override;
    void Unbind() override;

    virtual ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t CreateClientExchangeData() = 0;
    // Empty for a connection without a client certificate.
    virtual std::shared_ptr<ywCertMgmt::IClientCertificate> GetClientCertificate() = 0;
    virtual ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() = 0;
    // The verdict on one certificate the server presents.
    virtual bool VerifyPeerCertificate(bool preverified,
                                       boost::asio::ssl::verify_context& context) = 0;
    virtual void OnCertificateVerificationFailure(const ywCertMgmt::AutoCertContext_t& context,
                                                  const ywCertMgmt::certificateinfo& info) = 0;

    // Sends the register frame (the ping); raises on a send error.
    void RegisterClient(DWORD timeout, ywCore::event_handle_t event);
    // One binary frame; a call is counted in callCounter. Raises on a send
    // error after setting the counters back. The time-out and the event are
    // not used.
    void SendWebSocketMessage(const AgentWebSocketMessages::WebSocketMessage& message, bool isCall,
                              const utf_string& deviceId, long timeout,
                              ywCore::event_handle_t event);
    // The server's register frame (I/O thread).
    void OnRegisterClient(const std::string& serverId);
    // The server's answer to a call, or a push (I/O thread).
    void OnExchange(const std::string& deviceId, const std::string& manifest,
                    const std::string& data);
    // Parses and dispatches one received frame (I/O thread).
    void OnBinaryMessage(const std::string& payload);

    const utf_string& GetUri() const { return m_uri; }
    const utf_string& GetHubName() const { return m_hubName; }
    const utf_string& GetHubDisplayName() const { return m_hubDisplayName; }
    const utf_string& GetConnectionDeviceId() const { return m_connectionDeviceId; }
    utf_string GetServerId();
    // Why the last connection of this client failed (DescribeConnectionFailure,
    // or that the server did not answer within the wait of StartInternal);
    // empty while none failed.
    utf_string GetFailureReason() const;

protected:
    // For clients without a pinned server certificate: true makes the
    // session check the server's certificate against the target's address
    // (host name or IP address) before the handshake, so that OpenSSL's
    // verdict handed to VerifyPeerCertificate includes the name.
    virtual bool UsePeerNameVerification() { return false; }
    // Each connection's fresh TLS context, after the client certificate and
    // before the verify callback: a client adds its own trust anchors or
    // starts its verdict for the coming handshake. An exception refuses the
    // connection.
    virtual void PrepareSslContext(boost::asio::ssl::context& /*context*/) {}

    // How long a call may go without a new begin_async_exchange before a
    // wake-up of its poll gives the connection up (60000 ms).
    void SetStateUpdateTimeout(std::int64_t milliseconds) {
        std::lock_guard<std::mutex> lock(m_timeLock);
        m_stateUpdateTimeout = milliseconds;
    }

    void OnOpen();
    void OnDisconnect();
    // The object's address and " - Hub [" display name "]".
    utf_string LogPrefix() const;

private:
    struct Impl;

    // The socket-init handler: the peer-name check of the TLS session,
    // before the handshake.
    void OnSocketInit(ssl_st* session);
    bool OnIoThread() const;
    // The caller's thread: whether an answer waits, under stateLock.
    bool HasPendingReplies();

    std::mutex m_timeLock;
    // Steady-clock nanoseconds of the last begin_async_exchange; 0 before.
    std::int64_t m_lastStateUpdate = 0;
    std::int64_t m_stateUpdateTimeout = 60000;
    utf_string m_uri;
    utf_string m_hubName;
    utf_string m_hubDisplayName;
    utf_string m_serverId;
    utf_string m_connectionDeviceId;
    // The target's host without brackets, for the peer-name check.
    utf_string m_peerName;
    utf_string m_port;
    mutable std::mutex m_failureLock;
    utf_string m_failureReason;
    std::recursive_mutex m_clientLock;
    std::atomic<std::int64_t> m_started{0};
    std::unique_ptr<Impl> m_impl;
    std::atomic<std::int64_t> m_callCounter{0};
    std::atomic<std::int64_t> m_callState{0};
    ywCore::manualresetevent m_exchangeEvent;
    ywCore::autoresetevent m_resyncEvent;
    std::recursive_mutex m_stateLock;
    ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t m_exchangeState;
    // Answers with data that no poll has handed out yet, oldest first; at
    // most kMaxPendingExchangeReplies.
    std::deque<ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t> m_pendingReplies;
    std::atomic<std::int64_t> m_invokeStatus{0};
    ywCore::manualresetevent m_invokeEvent;
    std::atomic<std::int64_t> m_bound{0};
    ywCore::autoresetevent m_disconnectEvent;
};

using WebSocketClientBase_ptr_t = std::shared_ptr<WebSocketClientBase>;

}  // namespace ProvisionClientLib
