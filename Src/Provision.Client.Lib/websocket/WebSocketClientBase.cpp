#include "Provision.Client.Lib/websocket/WebSocketClientBase.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <cctype>
#include <chrono>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "AgentWebSocketMessages.pb.h"
#include "AsyncRpcCommon/message/DeviceId.h"
#include "CertMgtX509/common_ssl.h"
#include "Provision.Client.Lib/base/Limits.h"
#include "Provision.Client.Lib/tls/SslContext.h"
#include "Provision.Client.Lib/tls/TlsProvider.h"
#include "certmgmt/CertificateContext.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "core/logging/logstream.h"
#include "core/threading/ProcessSettings.h"
#include "core/threading/Stopwatch.h"
#include "netsys/AddressList.h"

namespace ProvisionClientLib {

namespace {

// The library's TLS client configuration, with a short TLS shutdown: the
// shutdown waits for the peer's close_notify, which the connection's own
// pending read takes first, so it always ends by its time-out, and the
// close handler (with the client's disconnection) only runs after it. With
// the library's 5 s a server's close would reach a waiting poll 5 s late
// and every Stop would run out its wait.
//
// The library's TLS socket turns every networking error of the resolution
// and the connect into one generic code; this one keeps the networking
// library's own error (refused, name not found), so that a failed
// connection can say why it failed. TLS errors stay the library's.
class DetailedTlsConnection : public websocketpp::transport::asio::tls_socket::connection {
public:
    template <typename ErrorCode>
    static websocketpp::lib::error_code translate_ec(ErrorCode ec) {
        if (ec.category() == boost::asio::error::get_ssl_category()) {
            return websocketpp::transport::asio::tls_socket::connection::translate_ec(ec);
        }
        return static_cast<std::error_code>(ec);
    }
    static websocketpp::lib::error_code translate_ec(websocketpp::lib::error_code ec) { return ec; }
};

class DetailedTlsEndpoint : public websocketpp::transport::asio::tls_socket::endpoint {
public:
    typedef DetailedTlsConnection socket_con_type;
};

struct ClientConfig : websocketpp::config::asio_tls_client {
    typedef ClientConfig type;
    struct transport_config : websocketpp::config::asio_tls_client::transport_config {
        typedef DetailedTlsEndpoint socket_type;
        static const long timeout_socket_shutdown = 100;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

using client_t = websocketpp::client<ClientConfig>;
using connection_ptr_t = client_t::connection_ptr;
using message_ptr_t = client_t::message_ptr;

const char* const kUserAgent = "Mozilla/5.0 (compatible; Astrel-Agent-Zorvik)";

// Numbers the calls of every client in log lines.
std::atomic<std::uint64_t> g_callNumber{0};

constexpr std::int64_t kNoCall = 0;
constexpr std::int64_t kCallOutstanding = 1;
constexpr std::int64_t kCancelPending = 2;
// The connection closed while a call was outstanding or answers waited; the
// poll that finds no answer left reports status 107.
constexpr std::int64_t kConnectionLost = 3;

std::int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<ywCore::log_ostream> MakeLibraryLog(std::uint64_t level) {
    auto stream = std::make_shared<ywCore::log_ostream>(level, false);
    stream->logbuf()->set_trim_predicate(
        [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    return stream;
}

utf_string Hex(std::uint64_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

}  // namespace

std::uint32_t aLogLevel() {
    auto& log = *ywCore::logger::instance();
    std::uint32_t channels = 0;
    if (log.is_enabled()) {
        // connect, disconnect, handshake requests and failures; with verbose
        // logging also control frames and frame headers.
        channels = log.is_level_enabled(ywCore::logger::verbose) ? 0x300F : 0x3003;
    }
    YW_LOG_INFO << "log level [" << log.get_log_levels() << "], websocketpp alog level [0x"
                << Hex(channels) << "]";
    return channels;
}

std::uint32_t eLogLevel() {
    auto& log = *ywCore::logger::instance();
    std::uint32_t channels = 0;
    if (log.is_enabled()) {
        // info, warn, error and fatal; with verbose logging also library.
        channels = log.is_level_enabled(ywCore::logger::verbose) ? 0x3E : 0x3C;
    }
    YW_LOG_INFO << "log level [" << log.get_log_levels() << "], websocketpp elog level [0x"
                << Hex(channels) << "]";
    return channels;
}

// Owns one thread; the last reference detaches a thread that was not
// joined (the client may die on its own I/O thread).
class WebSocketClientBase::IOThread {
public:
    template <class Body>
    explicit IOThread(Body body) : m_thread(std::move(body)) {}
    ~IOThread() {
        if (m_thread.joinable()) m_thread.detach();
    }
    IOThread(const IOThread&) = delete;
    IOThread& operator=(const IOThread&) = delete;

    std::thread::id GetId() const { return m_thread.get_id(); }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::thread m_thread;
};

// The library's side of the client: the endpoint, the current connection's
// handle and the library's log outputs.
namespace {

// A library endpoint with the agent log streams it writes into; the streams
// are declared first, so that they outlive the endpoint.
struct Endpoint {
    std::shared_ptr<ywCore::log_ostream> accessLog;
    std::shared_ptr<ywCore::log_ostream> errorLog;
    client_t client;
};

}  // namespace

struct WebSocketClientBase::Impl {
    // Guarded by endpointLock, not by the client's lock: the I/O thread
    // reads it while Stop holds the client's lock and joins that thread.
    std::mutex endpointLock;
    std::shared_ptr<client_t> endpoint;
    std::mutex handleLock;
    websocketpp::connection_hdl connectionHandle;
    // The thread id of the running I/O thread, for Stop's own-thread check.
    std::atomic<std::thread::id> ioThreadId{};
    // Guarded by threadLock, not by the client's lock: a Stop on the I/O
    // thread lets its own thread go while the owner may hold the client's
    // lock. The starting thread stores a new thread under the lock before
    // that thread can look for itself here.
    std::mutex threadLock;
    std::shared_ptr<IOThread> ioThread;

    websocketpp::connection_hdl GetHandle() {
        std::lock_guard<std::mutex> lock(handleLock);
        return connectionHandle;
    }
    void SetHandle(websocketpp::connection_hdl handle) {
        std::lock_guard<std::mutex> lock(handleLock);
        connectionHandle = std::move(handle);
    }
    std::shared_ptr<client_t> GetEndpoint() {
        std::lock_guard<std::mutex> lock(endpointLock);
        return endpoint;
    }
    void SetEndpoint(std::shared_ptr<client_t> value) {
        std::lock_guard<std::mutex> lock(endpointLock);
        endpoint = std::move(value);
    }
    // Lets go of the stopped endpoint, unless a new Start has replaced it
    // meanwhile.
    void ReleaseEndpoint(const std::shared_ptr<client_t>& stopped) {
        std::shared_ptr<client_t> released;
        std::lock_guard<std::mutex> lock(endpointLock);
        if (endpoint == stopped) released = std::move(endpoint);
    }
    std::shared_ptr<IOThread> TakeThread() {
        std::lock_guard<std::mutex> lock(threadLock);
        return std::move(ioThread);
    }
    // Called on the I/O thread: releasing the thread object detaches it.
    void LetOwnThreadGo() {
        std::shared_ptr<IOThread> own;
        std::lock_guard<std::mutex> lock(threadLock);
        if (ioThread && ioThread->GetId() == std::this_thread::get_id()) own = std::move(ioThread);
    }
};

namespace {

// The scope trace of the client's operations: address and hub name.
ywCore::ScopeTracer::context_writer_t TraceContext(const WebSocketClientBase* client) {
    return [client](std::ostream& out) {
        out << static_cast<const void*>(client) << " - Hub [" << client->GetHubName() << "]";
    };
}

// The state of a connection that closed or failed, at warning level.
void LogSocketState(const utf_string& prefix, client_t& endpoint,
                    websocketpp::connection_hdl handle) {
    websocketpp::lib::error_code ec;
    const connection_ptr_t connection = endpoint.get_con_from_hdl(std::move(handle), ec);
    if (ec || !connection) {
        YW_LOG_WARN << prefix << " error message [" << ec.message() << "]";
        return;
    }
    const websocketpp::lib::error_code error = connection->get_ec();
    YW_LOG_WARN << prefix << " socket state [" << connection->get_state()
                << "], socket local close code [" << connection->get_local_close_code()
                << "], socket local close reason [" << connection->get_local_close_reason()
                << "], socket remote close code [" << connection->get_remote_close_code()
                << "], socket remote close reason [" << connection->get_remote_close_reason()
                << "], socket error code [" << error.value() << "], error message ["
                << error.message() << "]";
}

}  // namespace

utf_string DescribeConnectionFailure(const std::error_code& error, const utf_string& host,
                                     const utf_string& port) {
    const utf_string address =
        (host.find(':') != utf_string::npos ? "[" + host + "]" : host) + ":" + port;
    const utf_string category = error.category().name();
    if (error == std::errc::connection_refused) {
        return "the connection to [" + address + "] was refused";
    }
    if (category == "asio.netdb" || category == "asio.addrinfo") {
        return "the host name [" + host + "] does not resolve (" + error.message() + ")";
    }
    if (error ==
        websocketpp::transport::error::make_error_code(websocketpp::transport::error::timeout)) {
        return "the connection to [" + address + "] timed out";
    }
    if (error == websocketpp::transport::asio::socket::make_error_code(
                     websocketpp::transport::asio::socket::error::tls_handshake_timeout)) {
        return "[" + address + "] took the connection but did not answer the TLS handshake in time";
    }
    if (error == websocketpp::error::make_error_code(websocketpp::error::open_handshake_timeout)) {
        return "[" + address + "] did not answer the websocket handshake in time";
    }
    if (error ==
        websocketpp::transport::error::make_error_code(websocketpp::transport::error::tls_error)) {
        return "the TLS handshake with [" + address + "] failed";
    }
    return "the connection to [" + address + "] failed: " + error.message();
}

WebSocketClientBase::WebSocketClientBase(const ConnectionTarget_t& target,
                                         const utf_string& hubName, const utf_string& hubPath,
                                         const utf_string& connectionDeviceId)
    : m_hubName(hubName),
      m_hubDisplayName(connectionDeviceId.empty() ? utf_string("Ping") : hubName),
      m_connectionDeviceId(connectionDeviceId),
      m_port(target.port),
      m_impl(std::make_unique<Impl>()) {
    utf_string host = target.address;
    m_peerName = host;
    if (m_peerName.size() >= 2 && m_peerName.front() == '[' && m_peerName.back() == ']') {
        m_peerName = m_peerName.substr(1, m_peerName.size() - 2);
    }
    ywnetsys::BracketIPv6Address(host);
    m_uri = "wss://" + host + ":" + target.port + "/" + hubPath;
    YW_LOG_VERBOSE << LogPrefix() << ", URI [" << m_uri << "], connection deviceId ["
                   << m_connectionDeviceId << "]";
}

WebSocketClientBase::~WebSocketClientBase() {
    ywCore::ScopeTracer trace(__PRETTY_FUNCTION__, TraceContext(this));
    se_exception_initializer guard;
    try {
        Stop(1000);
        YW_LOG_VERBOSE << LogPrefix() << ", connection [" << m_bound.load() << "]";
    }
    YW_GUARD_CATCH(guard)
}

utf_string WebSocketClientBase::LogPrefix() const {
    std::ostringstream text;
    text << static_cast<const void*>(this) << " - Hub [" << m_hubDisplayName << "]";
    return text.str();
}

utf_string WebSocketClientBase::GetFailureReason() const {
    std::lock_guard<std::mutex> lock(m_failureLock);
    return m_failureReason;
}

utf_string WebSocketClientBase::GetServerId() {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    return m_serverId;
}

bool WebSocketClientBase::OnIoThread() const {
    return m_impl->ioThreadId.load() == std::this_thread::get_id();
}

void WebSocketClientBase::Start(DWORD timeout, ywCore::event_handle_t stopEvent) {
    Init();
    NotifyStatusEvent(this, ywAsyncRpcCommon::AsyncExchangeClient::StatusEvent::Start);
    StartInternal(timeout, std::move(stopEvent));
}

void WebSocketClientBase::Init() {
    ywCore::ScopeTracer trace(__PRETTY_FUNCTION__, TraceContext(this));
    YW_LOG_INFO << LogPrefix() << ", URI [" << m_uri << "]";
    // Raises std::bad_weak_ptr when the client is not owned by a shared
    // pointer.
    const std::shared_ptr<WebSocketClientBase> self = shared_from_this();
    const std::weak_ptr<WebSocketClientBase> weak = self;

    std::lock_guard<std::recursive_mutex> lock(m_clientLock);
    m_impl->SetHandle(websocketpp::connection_hdl());

    // The endpoint shares one block with its log outputs, so that they live
    // as long as any holder of the endpoint (an I/O thread of an earlier
    // start among them).
    auto bundle = std::make_shared<Endpoint>();
    bundle->accessLog = MakeLibraryLog(ywCore::logger::info);
    bundle->errorLog = MakeLibraryLog(ywCore::logger::warning);
    const std::shared_ptr<client_t> endpoint(bundle, &bundle->client);
    m_impl->SetEndpoint(endpoint);
    endpoint->get_alog().set_ostream(bundle->accessLog.get());
    endpoint->get_elog().set_ostream(bundle->errorLog.get());
    endpoint->clear_access_channels(websocketpp::log::alevel::all);
    endpoint->set_access_channels(aLogLevel());
    endpoint->clear_error_channels(websocketpp::log::elevel::all);
    endpoint->set_error_channels(eLogLevel());
    endpoint->init_asio();

    // The handlers run on the endpoint's own I/O thread, while it lives.
    client_t* const library = endpoint.get();
    endpoint->set_tcp_post_init_handler([weak, library](websocketpp::connection_hdl handle) {
        if (auto client = weak.lock()) {
            YW_LOG_INFO << client->LogPrefix() << " socket tcp post init handler";
            client_t::connection_ptr connection;
            try {
                connection = library->get_con_from_hdl(handle);
            } catch (const websocketpp::exception& e) {
                YW_LOG_ERROR << client->LogPrefix() << " error getting connection : " << e.what();
                return;
            }
            // A failure raises the socket error out of the handler.
            connection->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true));
            SSL* session = connection->get_socket().native_handle();
            zvCertMgtX509::common_ssl::LogCipher(ywCore::logger::info, session,
                                                 __PRETTY_FUNCTION__);
        }
    });
    endpoint->set_tls_init_handler([weak](websocketpp::connection_hdl) -> SslContextPtr {
        auto client = weak.lock();
        if (!client) return nullptr;
        YW_LOG_INFO << client->LogPrefix() << " socket tls init handler";
        se_exception_initializer guard;
        try {
            const OpenSSLSettings settings = TlsProvider::instance()->GetOpenSSLSettings();
            SslContextPtr context = MakeClientSslContext(settings);
            if (const auto certificate = client->GetClientCertificate()) {
                YW_LOG_INFO << client->LogPrefix() << " loading client certificate...";
                const ywCertMgmt::CertificateContext loaded(certificate->GetCertificateContext());
                HRESULT result = zvCertMgtX509::common_ssl::loadCertificate(*context, loaded);
                if (result == 0) {
                    result = zvCertMgtX509::common_ssl::loadPrivateKey(*context, loaded);
                }
                if (result != 0) {
                    YW_LOG_ERROR << client->LogPrefix()
                                 << " SSL initialization failed, error code [0x"
                                 << Hex(static_cast<std::uint64_t>(result)) << "]";
                    return nullptr;
                }
            }
            client->PrepareSslContext(*context);
            const std::weak_ptr<WebSocketClientBase> verifier = client;
            context->set_verify_mode(boost::asio::ssl::verify_peer);
            context->set_verify_callback(
                [verifier](bool preverified, boost::asio::ssl::verify_context& verify) {
                    const auto owner = verifier.lock();
                    return owner && owner->VerifyPeerCertificate(preverified, verify);
                });
            return context;
        }
        YW_GUARD_CATCH(guard)
        return nullptr;
    });
    endpoint->set_socket_init_handler(
        [weak](websocketpp::connection_hdl,
               boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& socket) {
            if (auto client = weak.lock()) client->OnSocketInit(socket.native_handle());
        });
    endpoint->set_message_handler([weak](websocketpp::connection_hdl, message_ptr_t message) {
        YW_LOG_VERBOSE << "socket message handler";
        se_exception_initializer guard;
        try {
            const std::string& payload = message->get_payload();
            switch (message->get_opcode()) {
                case websocketpp::frame::opcode::binary:
                    if (auto client = weak.lock()) client->OnBinaryMessage(payload);
                    break;
                case websocketpp::frame::opcode::text:
                    YW_LOG_WARN << "Received text message [" << payload << "]";
                    break;
                default:
                    YW_LOG_WARN << "Received unknown opcode [" << message->get_opcode()
                                << "] message, size [" << payload.size() << "] bytes";
                    break;
            }
        }
        YW_GUARD_CATCH(guard)
    });
    endpoint->set_open_handler([weak](websocketpp::connection_hdl) {
        if (auto client = weak.lock()) {
            YW_LOG_INFO << client->LogPrefix() << " socket open handler";
            client->OnOpen();
        }
    });
    endpoint->set_close_handler([weak, library](websocketpp::connection_hdl handle) {
        if (auto client = weak.lock()) {
            YW_LOG_INFO << client->LogPrefix() << " socket close handler";
            client->OnDisconnect();
            LogSocketState(client->LogPrefix(), *library, handle);
        }
    });
    endpoint->set_fail_handler([weak, library](websocketpp::connection_hdl handle) {
        if (auto client = weak.lock()) {
            YW_LOG_WARN << client->LogPrefix() << " socket fail handler";
            websocketpp::lib::error_code ec;
            const connection_ptr_t connection = library->get_con_from_hdl(handle, ec);
            if (!ec && connection) {
                // Before the disconnection wakes the starting thread up.
                const utf_string reason = DescribeConnectionFailure(
                    connection->get_ec(), client->m_peerName, client->m_port);
                std::lock_guard<std::mutex> lock(client->m_failureLock);
                client->m_failureReason = reason;
            }
            client->OnDisconnect();
            LogSocketState(client->LogPrefix(), *library, handle);
        }
    });
}

void WebSocketClientBase::OnSocketInit(ssl_st* session) {
    if (!UsePeerNameVerification()) return;
    if (zvCertMgtX509::common_ssl::SetPeerNameVerification(session, m_peerName) != 0) {
        // Without the name check the server would be accepted on its chain
        // alone: no connection.
        throw std::runtime_error(LogPrefix() + ", peer name verification could not be set for [" +
                                 m_peerName + "]");
    }
}

void WebSocketClientBase::StartInternal(DWORD timeout, ywCore::event_handle_t stopEvent) {
    ywCore::ScopeTracer trace(__PRETTY_FUNCTION__, TraceContext(this));
    const utf_string url =
        m_uri + "?clientId=" + ywAsyncRpcCommon::GetNoSuffixDeviceID(m_connectionDeviceId).first;
    YW_LOG_VERBOSE << LogPrefix() << " connectionDeviceId [" << m_connectionDeviceId << "], URI ["
                   << url << "], wait timeout [" << timeout << "] ms";
    m_started.exchange(1);
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        m_failureReason.clear();
    }
    m_invokeStatus.exchange(0);
    m_invokeEvent.reset();
    ywCore::BestResStopwatch stopwatch(true);

    start(url);

    YW_LOG_VERBOSE << LogPrefix() << ", Waiting for the continuation to finish, wait timeout ["
                   << timeout << "] ms";
    ywCore::event_handle_t handles[2] = {m_invokeEvent.GetHandle(), stopEvent};
    const DWORD count = stopEvent ? 2 : 1;
    const DWORD result = ywCore::WaitForMultipleEvents(count, handles, false, timeout);
    if (result != 0 || m_invokeStatus.load() != 1) {
        YW_LOG_WARN << LogPrefix() << " failed, connection state [" << m_bound.load()
                    << "], WaitResult [" << result << "], invokeStatus [" << m_invokeStatus.load()
                    << "], elapsed [" << stopwatch.GetElapsedSeconds() << "] sec(s), wait timeout ["
                    << timeout << "] ms";
        utf_string reason;
        {
            std::lock_guard<std::mutex> lock(m_failureLock);
            if (m_failureReason.empty() && result == WAIT_TIMEOUT) {
                m_failureReason = "[" + m_peerName + ":" + m_port + "] did not answer within [" +
                                  std::to_string(timeout) + "] ms";
            }
            reason = m_failureReason;
        }
        throw std::runtime_error(utf_string(__PRETTY_FUNCTION__) + " - " + LogPrefix() +
                                 ", continuation failed with exception" +
                                 (reason.empty() ? utf_string() : ": " + reason));
    }
    if (m_bound.load() == 0) {
        const utf_string text = LogPrefix() + ", failed to connect to [" + url + "]";
        YW_LOG_WARN << text << ", elapsed [" << stopwatch.GetElapsedSeconds()
                    << "] sec(s), wait timeout [" << timeout << "] ms";
        throw std::runtime_error(text);
    }
    YW_LOG_INFO << LogPrefix() << ", ConnectionID [" << m_connectionDeviceId
                << "], succeeded, elapsed[" << stopwatch.GetElapsedSeconds()
                << "] sec(s), wait timeout [" << timeout << "] ms";
}

void WebSocketClientBase::start(const utf_string& url) {
    const auto endpoint = m_impl->GetEndpoint();
    if (!endpoint) throw std::runtime_error("Failed to create connection!");
    websocketpp::lib::error_code ec;
    const connection_ptr_t connection = endpoint->get_connection(url, ec);
    if (ec) {
        YW_LOG_ERROR << "get_connection [" << url << "] failed, error [" << ec.message() << "]";
        throw websocketpp::exception(ec);
    }
    if (!connection) {
        YW_LOG_ERROR << "Failed to create connection [" << url << "]";
        throw std::runtime_error("Failed to create connection!");
    }

    const ywAsyncRpcCommon::ProxyInfo_t proxy = GetProxyInfo();
    const utf_string& proxyUri = proxy.GetUri();
    const std::int32_t mode = proxy.GetMode();
    // Mode "disabled" connects directly whatever URI the settings keep.
    if (mode != ywAsyncRpcCommon::ProxyInfo_t::disabled) {
        if (!proxyUri.empty()) {
            connection->set_proxy(proxyUri, ec);
            if (ec) {
                YW_LOG_ERROR << "set_proxy [" << proxyUri << "] failed, error [" << ec.message()
                             << "]";
            }
        } else if (mode == ywAsyncRpcCommon::ProxyInfo_t::user_provided) {
            YW_LOG_ERROR << "proxy configuration is user_defined but <uri> is empty : uri ["
                         << proxyUri << "].";
        }
        const auto& credential = proxy.GetCredential();
        if ((mode == ywAsyncRpcCommon::ProxyInfo_t::use_default ||
             mode == ywAsyncRpcCommon::ProxyInfo_t::user_provided) &&
            credential) {
            connection->set_proxy_basic_auth(credential->GetUser(), credential->GetPassword(), ec);
            if (ec) {
                YW_LOG_ERROR << "set_proxy_basic_auth [" << proxyUri << "] failed, error ["
                             << ec.message() << "]";
            }
        }
    }

    connection->append_header("User-Agent", kUserAgent);
    endpoint->connect(connection);
    m_impl->SetHandle(connection->get_handle());

    se_exception_initializer guard;
    try {
        const std::weak_ptr<WebSocketClientBase> weak = shared_from_this();
        std::lock_guard<std::mutex> lock(m_impl->threadLock);
        // The endpoint, and with it the event loop, lives as long as the
        // last of the client and this thread holds it: a thread that ends
        // after its client has stopped releases it on its way out.
        m_impl->ioThread = std::make_shared<IOThread>([weak, endpoint] {
            const std::shared_ptr<WebSocketClientBase> client = weak.lock();
            if (!client) {
                YW_LOG_WARN << "Lock() failed.";
                return;
            }
            client->m_impl->ioThreadId.store(std::this_thread::get_id());
            // The kernel keeps the first 15 bytes of a thread's name.
            const utf_string name = ("Wss|" + client->m_hubDisplayName).substr(0, 15);
            if (pthread_setname_np(pthread_self(), name.c_str()) != 0) {
                YW_LOG_WARN << client->LogPrefix() << ", failed to name the thread [" << name
                            << "]";
            }
            YW_LOG_INFO << client->LogPrefix() << ", starting wss thread.";
            se_exception_initializer runGuard;
            try {
                endpoint->run();
            }
            YW_GUARD_CATCH(runGuard)
            YW_LOG_INFO << client->LogPrefix() << ", wss thread finished.";
        });
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        ywCore::GetProcessCriticalErrorHandler().OnCriticalError(guard.GetErrorCode(0),
                                                                 guard.GetErrorText());
    }
}

void WebSocketClientBase::Stop(DWORD wait_ms) {
    YW_LOG_INFO << LogPrefix() << " Stop called, wait_ms: " << wait_ms;
    if (m_started.load() == 0) {
        YW_LOG_VERBOSE << LogPrefix() << ", already stopped or was not started";
        return;
    }
    ywCore::ScopeTracer trace(__PRETTY_FUNCTION__, TraceContext(this));
    NotifyStatusEvent(this, ywAsyncRpcCommon::AsyncExchangeClient::StatusEvent::Disconnected);

    // On the I/O thread (a handler that rebinds, or the last owner's release
    // after the thread's run) the close handshake can only go on after this
    // returns, and the thread cannot join itself: close and let the thread
    // end on its own.
    const bool onIoThread = OnIoThread();
    std::unique_lock<std::recursive_mutex> lock(m_clientLock, std::defer_lock);
    if (!onIoThread) lock.lock();
    if (m_started.exchange(0) == 0) return;

    const std::shared_ptr<client_t> endpoint = m_impl->GetEndpoint();
    if (!endpoint) return;
    YW_LOG_INFO << LogPrefix() << ", closing connection...";
    ywCore::BestResStopwatch stopwatch(true);
    const websocketpp::connection_hdl handle = m_impl->GetHandle();
    // The connection's own I/O thread reads its state without a lock, so
    // the close runs on that thread. A handler on the I/O thread runs
    // between two reads: paused, the connection would not read the peer's
    // answer to the close.
    const auto close = [handle, prefix = LogPrefix()](client_t& client, bool pause) {
        websocketpp::lib::error_code ec;
        if (pause) client.pause_reading(handle, ec);
        if (ec) {
            YW_LOG_ERROR << prefix << ", pause_reading failed, error [" << ec.message() << "]";
            return;
        }
        client.close(handle, websocketpp::close::status::going_away, "", ec);
        if (ec) YW_LOG_ERROR << prefix << ", close failed, error [" << ec.message() << "]";
    };
    if (onIoThread) {
        close(*endpoint, false);
    } else {
        // A weak reference: a close that never ran must not keep the
        // endpoint, which owns the queue holding it, alive.
        boost::asio::post(endpoint->get_io_service(),
                          [close, weak = std::weak_ptr<client_t>(endpoint)] {
                              if (const auto client = weak.lock()) close(*client, true);
                          });
    }

    const bool wasBound = m_bound.load() != 0;
    DWORD wait = 0;
    if (wasBound && !onIoThread) wait = wait_ms;
    YW_LOG_INFO << LogPrefix() << ", waiting for disconnection [" << wait << "] ms. ";
    const DWORD result = ywCore::WaitForSingleEvent(m_disconnectEvent.GetHandle(), wait);
    YW_LOG_INFO << LogPrefix() << ", waiting returned [" << Hex(result)
                << "], now stopping wss client.";
    if (!onIoThread) {
        se_exception_initializer guard;
        try {
            endpoint->stop();
        }
        YW_GUARD_CATCH(guard)
        YW_LOG_INFO << LogPrefix() << ", now stopping thread.";
        if (const std::shared_ptr<IOThread> thread = m_impl->TakeThread()) thread->Join();
        YW_LOG_INFO << LogPrefix() << ", thread stopped, destroying it.";
    } else {
        // The thread cannot join itself: it is let go (detached), ends once
        // the close is through and releases what it holds of the endpoint.
        m_impl->LetOwnThreadGo();
    }
    // A client given up is often kept a while longer (the deferred clients
    // keep it for minutes): it keeps no event loop, no descriptor and no
    // name-lookup thread meanwhile. Off the I/O thread the endpoint goes
    // here, when Stop returns; on it, when the thread ends.
    m_impl->ReleaseEndpoint(endpoint);
    m_bound.exchange(0);
    YW_LOG_INFO << LogPrefix() << ", connection was closed, wait close return code [0x"
                << Hex(result) << "], elapsed ["
                << static_cast<std::uint64_t>(stopwatch.GetElapsedSeconds() * 1000) << "] ms";
}

void WebSocketClientBase::Unbind() {
    ywCore::ScopeTracer trace(__PRETTY_FUNCTION__, TraceContext(this));
    Stop(1000);
}

bool WebSocketClientBase::IsBound() {
    const bool bound = m_impl->GetEndpoint() && m_bound.load() == 1;
    YW_LOG_VERBOSE << LogPrefix() << ", returns [" << (bound ? 1 : 0) << "]";
    return bound;
}

void WebSocketClientBase::OnOpen() {
    YW_LOG_INFO << LogPrefix();
    m_disconnectEvent.reset();
    m_bound.exchange(1);
    m_invokeStatus.exchange(1);
    m_invokeEvent.set();
}

void WebSocketClientBase::OnDisconnect() {
    YW_LOG_INFO << LogPrefix();
    NotifyStatusEvent(this, ywAsyncRpcCommon::AsyncExchangeClient::StatusEvent::Disconnected);
    m_callCounter.exchange(0);
    {
        // A call that was outstanding, or answers still waiting, end with
        // the answers and then the disconnection. Set before the client
        // shows as unbound, so that a caller who sees it unbound finds the
        // call state final.
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        if (m_callState.load() != kNoCall || !m_pendingReplies.empty()) {
            m_callState.exchange(kConnectionLost);
        }
        m_exchangeEvent.set();
    }
    m_bound.exchange(0);
    m_disconnectEvent.set();
    m_invokeStatus.exchange(3);
    m_invokeEvent.set();
}

// ---------------------------------------------------------------------------
// The exchange protocol.

void WebSocketClientBase::OnBinaryMessage(const std::string& payload) {
    YW_LOG_VERBOSE << "Receiving [" << payload.size() << "] bytes";
    AgentWebSocketMessages::WebSocketMessage message;
    // A message that lacks a required field does not parse; checked here
    // rather than by the message library, which would also write a line of
    // its own to standard error for every such frame the peer sends.
    if (!message.ParsePartialFromString(payload) || !message.IsInitialized()) {
        YW_LOG_WARN << "Failed to parse binary message [" << payload.size() << "] bytes";
        return;
    }
    if (message.has_exchange()) {
        const auto& exchange = message.exchange();
        OnExchange(exchange.device_id(), exchange.manifest(), exchange.data());
    } else if (message.has_register_client()) {
        OnRegisterClient(message.register_client().serverid());
    } else {
        YW_LOG_WARN << LogPrefix() << " Failed to process parsed binary message [" << payload.size()
                    << "] bytes";
    }
}

void WebSocketClientBase::SendWebSocketMessage(
    const AgentWebSocketMessages::WebSocketMessage& message, bool isCall,
    const utf_string& deviceId, long /*timeout*/, ywCore::event_handle_t /*event*/) {
    const std::string bytes = message.SerializeAsString();
    if (isCall) {
        const std::uint64_t number = ++g_callNumber;
        std::int64_t counter = 0;
        do {
            counter = ++m_callCounter;
            YW_LOG_VERBOSE << LogPrefix() << ", Invoking Send #" << number
                           << " with exchangeState [" <<
                [this] {
                    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
                    return static_cast<const void*>(m_exchangeState.get());
                }() << "], deviceId ["
                           << deviceId << "], callCounter [" << counter << "], data size ["
                           << bytes.size() << "]";
        } while (counter <= 0);
    } else {
        YW_LOG_VERBOSE << LogPrefix() << ", Invoking Send, deviceId [" << deviceId
                       << "], data size [" << bytes.size() << "]";
    }
    websocketpp::lib::error_code ec;
    const auto endpoint = m_impl->GetEndpoint();
    if (!endpoint) {
        ec = websocketpp::error::make_error_code(websocketpp::error::invalid_state);
    } else {
        endpoint->send(m_impl->GetHandle(), bytes.data(), bytes.size(),
                       websocketpp::frame::opcode::binary, ec);
    }
    if (ec) {
        if (isCall) --m_callCounter;
        m_callState.exchange(kNoCall);
        YW_LOG_ERROR << LogPrefix() << ", Exception calling Send, deviceId [" << deviceId
                     << "], callCounter [" << m_callCounter.load() << "] : " << ec.message();
        throw websocketpp::exception(ec);
    }
}

void WebSocketClientBase::RegisterClient(DWORD timeout, ywCore::event_handle_t event) {
    YW_LOG_INFO << LogPrefix() << ", wait timeout [" << timeout << "] ms";
    AgentWebSocketMessages::WebSocketMessage message;
    message.mutable_register_client()->set_serverid("");
    SendWebSocketMessage(message, false, "", static_cast<long>(timeout), std::move(event));
}

utf_string WebSocketClientBase::call_ping_impl(long timeout, ywCore::event_handle_t event) {
    ywCore::ScopeTracer trace(__PRETTY_FUNCTION__, TraceContext(this));
    RegisterClient(static_cast<DWORD>(timeout), std::move(event));
    return "ok";
}

void WebSocketClientBase::OnRegisterClient(const std::string& serverId) {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    m_serverId = serverId;
    YW_LOG_INFO << LogPrefix() << ", serverID [" << m_serverId << "]";
}

bool WebSocketClientBase::HasPendingReplies() {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    return !m_pendingReplies.empty();
}

void WebSocketClientBase::begin_async_exchange(const utf_string& deviceId,
                                               const std::string& manifest,
                                               const std::vector<unsigned char>& data, long timeout,
                                               ywCore::event_handle_t event) {
    if (m_callState.load() == kCancelPending) {
        YW_LOG_VERBOSE << "state is in CancelPending.";
    }
    ywCore::ScopeTracer trace(__PRETTY_FUNCTION__, TraceContext(this));
    bool answerWaits = false;
    {
        // An answer that waits keeps the event signalled: the poll of this
        // call hands it out.
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        m_callState.exchange(kCallOutstanding);
        answerWaits = !m_pendingReplies.empty();
        if (!answerWaits) m_exchangeEvent.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_timeLock);
        m_lastStateUpdate = SteadyNowNs();
    }
    YW_LOG_VERBOSE << "state set to CallOutstanding.";
    if (answerWaits) {
        // The waiting answer is this call's: the server has answered every
        // call sent so far. Sending this one as well would put a second
        // call in flight, built before that answer was taken in, so it
        // would repeat the chunk the answer confirms; and with the server
        // one answer behind from then on, every later chunk would go twice
        // too. What it carries goes with the next call, which is built
        // after the answer (an outgoing manifest changes no queue state).
        YW_LOG_VERBOSE << LogPrefix() << ", deviceId [" << deviceId
                       << "], an answer waits: the call is not sent";
        return;
    }

    AgentWebSocketMessages::WebSocketMessage message;
    auto* exchange = message.mutable_exchange();
    exchange->set_device_id(deviceId);
    exchange->set_manifest(manifest);
    // Present also when empty.
    exchange->set_data(std::string(data.begin(), data.end()));
    SendWebSocketMessage(message, true, deviceId, timeout, std::move(event));

    YW_LOG_VERBOSE << LogPrefix() << ", deviceId [" << deviceId << "], data [" << data.size()
                   << "], manifest: " << manifest;
}

void WebSocketClientBase::OnExchange(const std::string& deviceId, const std::string& manifest,
                                     const std::string& data) {
    ywCore::ScopeTracer trace(__PRETTY_FUNCTION__, TraceContext(this));
    const std::int64_t remaining = --m_callCounter;
    YW_LOG_VERBOSE << LogPrefix() << ", exchangeState [" <<
        [this] {
            std::lock_guard<std::recursive_mutex> lock(m_stateLock);
            return static_cast<const void*>(m_exchangeState.get());
        }() << "], state ["
                   << m_callState.load() << "], deviceId [" << deviceId << "], callCounter ["
                   << remaining << "], ignored [" << (manifest.empty() ? 1 : 0) << "], data ["
                   << data.size() << "], manifest: " << manifest;

    if (!manifest.empty()) {
        bool overflow = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m_stateLock);
            if (m_pendingReplies.size() >= kMaxPendingExchangeReplies) {
                overflow = true;
            } else {
                ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t reply =
                    CreateClientExchangeData();
                reply->SetOutputManifest(manifest);
                reply->SetOutputData(reinterpret_cast<const BYTE*>(data.data()), data.size());
                m_pendingReplies.push_back(reply);
                m_callState.exchange(kCallOutstanding);
                YW_LOG_VERBOSE << LogPrefix() << ", allocated exchangeState ["
                               << static_cast<const void*>(reply.get()) << "], state ["
                               << kCallOutstanding << "], deviceId [" << deviceId
                               << "], data length [" << data.size() << "]";
                // With calls still unanswered this answers an earlier call
                // (one given up locally): the current call's own answer is
                // still to come, so the call stays open and both are handed
                // out in order when it comes (or when the call ends).
                if (remaining <= 0) m_exchangeEvent.set();
            }
        }
        if (overflow) {
            // Answers nobody polls must not grow without bound: the
            // connection is given up and the owner's loop reconnects.
            YW_LOG_WARN << LogPrefix() << ", too many unhandled replies ["
                        << kMaxPendingExchangeReplies << "], rebinding";
            Unbind();
        }
    } else if (remaining > 0) {
        m_resyncEvent.set();
    } else {
        bool handOut = false;
        {
            // The current call was answered without data, but answers to
            // earlier calls wait: they end it, oldest first. Decided and
            // signalled under the state lock, so that a poll cannot hand
            // them out, and a next call begin, in between.
            std::lock_guard<std::recursive_mutex> lock(m_stateLock);
            if (!m_pendingReplies.empty()) {
                m_callState.exchange(kCallOutstanding);
                m_exchangeEvent.set();
                handOut = true;
            }
        }
        if (!handOut) RequestCancel();
    }
}

std::pair<std::uint64_t, bool> WebSocketClientBase::poll_async_exchange(
    RPC_STATUS& status, ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t& data, long timeout,
    ywCore::event_handle_t wakeEvent, ywCore::event_handle_t shutdownEvent) {
    ywCore::ScopeTracer trace(__PRETTY_FUNCTION__, TraceContext(this));
    if (m_callState.load() == kNoCall && !HasPendingReplies()) {
        YW_LOG_VERBOSE << LogPrefix() << ", no call in progress, isDone [" << 0 << "]";
        return {WAIT_FAILED, false};
    }

    ywCore::BestResStopwatch stopwatch(true);
    // The wait results name the events by these indices: 0 the answer, 1
    // the caller's wake event, 2 an empty answer, 3 the shutdown. A caller
    // may pass no wake or shutdown event: only the handles that are set
    // take part (an empty one would fail every wait at once).
    const ywCore::event_handle_t candidates[4] = {m_exchangeEvent.GetHandle(), wakeEvent,
                                                  m_resyncEvent.GetHandle(), shutdownEvent};
    ywCore::event_handle_t handles[4];
    DWORD indices[4] = {};
    DWORD count = 0;
    for (DWORD i = 0; i < 4; ++i) {
        if (!candidates[i]) continue;
        handles[count] = candidates[i];
        indices[count] = i;
        ++count;
    }
    DWORD wr = ywCore::WaitForMultipleEvents(count, handles, false,
                                             static_cast<DWORD>(timeout < 0 ? 0 : timeout));
    if (wr < count) wr = indices[wr];

    // The answer this poll hands out, when the call ended with one.
    ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t reply;
    std::int64_t st = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        st = m_callState.load();
        // An aborted call ends without data; waiting answers stay for the
        // next poll.
        if (wr == 0 && st != kCancelPending && !m_pendingReplies.empty()) {
            reply = m_pendingReplies.front();
            m_pendingReplies.pop_front();
            m_exchangeState = reply;
        }
        if (reply || st == kConnectionLost) {
            // A disconnection hands out no old answer as new.
            data = reply ? reply : CreateClientExchangeData();
        } else if (m_exchangeState) {
            data = m_exchangeState;
        } else {
            data = CreateClientExchangeData();
            m_exchangeState = data;
            YW_LOG_VERBOSE << LogPrefix() << ", returning empty allocated exchangeState ["
                           << static_cast<const void*>(data.get()) << "], assigned flag [1]";
        }
    }

    std::int64_t elapsed = 0;
    std::int64_t stateUpdateTimeout = 0;
    {
        std::lock_guard<std::mutex> lock(m_timeLock);
        elapsed = (SteadyNowNs() - m_lastStateUpdate) / 1000000;
        stateUpdateTimeout = m_stateUpdateTimeout;
    }
    YW_LOG_VERBOSE << "ElapsedSinceLastStateUpdate [" << elapsed << "] ms, state [" << st
                   << "], WaitResult [" << wr << "]";

    bool ended = false;
    if (reply) {
        YW_LOG_VERBOSE << "returning completed event.";
        status = ywAsyncRpcCommon::kRpcStatusAnswered;
        ended = true;
    } else if (elapsed > stateUpdateTimeout && wr == 1 && st == kCallOutstanding) {
        YW_LOG_WARN << LogPrefix() << " last state update timeout expired";
        Unbind();
        wr = WAIT_TIMEOUT;
        ended = true;
    } else if (wr == 0 && st == kConnectionLost) {
        YW_LOG_WARN << LogPrefix() << ", connection closed during the call";
        status = kRpcStatusNotConnected;
        ended = true;
    } else if (wr == 0) {
        YW_LOG_VERBOSE << "returning completed event.";
        // Without an answer to hand out the call ended without data.
        status = ywAsyncRpcCommon::kRpcStatusNoData;
        ended = true;
    } else if (wr == 1 || wr == 2) {
        stopwatch.Stop();
        ended = st != kCallOutstanding;
        YW_LOG_VERBOSE << LogPrefix() << ", resumed from wait for [" << timeout << "] ms after ["
                       << stopwatch.GetElapsedSeconds() << "] sec(s), state [" << st
                       << "], isDone [" << (ended ? 1 : 0) << "], WaitResult [" << wr << "]"
                       << (wr == 2 ? ", processing empty manifest" : "");
        wr = WAIT_TIMEOUT;
        if (st == kCancelPending) status = ywAsyncRpcCommon::kRpcStatusNoData;
    } else if (wr == WAIT_TIMEOUT) {
        const utf_string serverId = GetServerId();
        YW_LOG_VERBOSE << LogPrefix() << ", resync with server [" << serverId << "] after ["
                       << stopwatch.GetElapsedSeconds() << "] sec(s), callCounter ["
                       << m_callCounter.load() << "]";
        RequestCancel();
        const std::int64_t counter = m_callCounter.load();
        if (counter != 1) {
            YW_LOG_WARN << LogPrefix() << ", rebind with server [" << serverId << "], callCounter ["
                        << counter << "]";
            Unbind();
        }
        ended = st != kCallOutstanding;
        if (st == kCancelPending) status = ywAsyncRpcCommon::kRpcStatusNoData;
    } else if (wr == 3) {
        // The stop the caller asked for: the usual end of a call.
        YW_LOG_INFO << LogPrefix() << ", WaitForMultipleObjects [" << timeout << "] ms returned ["
                    << wr << "] : shutdown event was signaled.";
        status = st == kCancelPending ? ywAsyncRpcCommon::kRpcStatusNoData
                                      : ywAsyncRpcCommon::kRpcStatusShutdown;
        ended = true;
    } else {
        YW_LOG_ERROR << LogPrefix() << ", WaitForMultipleObjects [" << timeout << "] ms returned ["
                     << wr << "] : " << ywCore::GetErrorMessage(wr);
        status =
            st == kCancelPending ? ywAsyncRpcCommon::kRpcStatusNoData : static_cast<RPC_STATUS>(wr);
        ended = st != kCallOutstanding;
    }

    if (ended) {
        // Answers still waiting keep a call for the next poll; after a
        // disconnection they go out first, then the disconnection.
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        const bool lost = m_callState.load() == kConnectionLost;
        if (lost && (reply || !m_pendingReplies.empty())) {
            // The next poll reports what is left.
        } else if (!m_pendingReplies.empty()) {
            m_callState.exchange(kCallOutstanding);
        } else {
            m_callState.exchange(kNoCall);
        }
    }
    YW_LOG_VERBOSE << LogPrefix() << ", Got exchangeState [" << static_cast<const void*>(data.get())
                   << "], state [" << st << "], isDone [" << (ended ? 1 : 0) << "], WaitResult ["
                   << wr << "], callCounter [" << m_callCounter.load() << "]";
    return {wr, !ended};
}

bool WebSocketClientBase::RequestCancel() {
    if (ywCore::WaitForSingleEvent(m_exchangeEvent.GetHandle(), 0) == 0) {
        YW_LOG_VERBOSE << LogPrefix() << ", already resumed, request is ignored.";
        return true;
    }
    m_callState.exchange(kCancelPending);
    YW_LOG_VERBOSE << "state set to CancelPending.";
    YW_LOG_VERBOSE << LogPrefix() << ", cancel was requested.";
    m_exchangeEvent.set();
    return true;
}

bool WebSocketClientBase::Abort() {
    ywCore::ScopeTracer trace(__PRETTY_FUNCTION__, TraceContext(this));
    m_callState.exchange(kCancelPending);
    YW_LOG_INFO << "state set to CancelPending.";
    m_exchangeEvent.set();
    return true;
}

}  // namespace ProvisionClientLib
