#include "Agent.Service.Lib/httpserver/server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <ios>
#include <sstream>

#include "Agent.Service.Lib/base/Limits.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "CertMgtX509/common_ssl.h"
#include "Provision.Client.Lib/base/ExecutionMode.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/tls/SslContext.h"
#include "certmgmt/CertificateContext.h"
#include "certmgmt/CertificateInfo.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/errors/exceptions.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"

namespace http {
namespace server3 {

namespace {

constexpr int kListenBacklog = 128;
// The pause before accepting again after an accept failed.
constexpr int kAcceptRetryPauseMs = 100;
constexpr std::int32_t kSslSetupFailed = 9;

utf_string Hex(std::int64_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

void Throw(const boost::system::error_code& error, const char* what) {
    throw boost::system::system_error(error, what);
}

}  // namespace

server::server(const utf_string& address, std::uint16_t port, const utf_string& doc_root,
               std::size_t thread_pool_size, bool secure)
    : m_threadPoolSize(thread_pool_size),
      m_signals(m_io),
      m_acceptor(m_io),
      m_acceptPause(m_io),
      m_handler(std::make_shared<request_handler>(doc_root)),
      m_registry(
          std::make_shared<connection_registry>(kMaxHttpConnections, kMaxHttpBodyBytesTotal)),
      m_secure(secure),
      m_startTime(static_cast<std::int64_t>(std::time(nullptr))),
      m_handshakeTimeoutMs(static_cast<std::uint32_t>(kHttpHandshakeTimeoutMs)),
      m_headTimeoutMs(static_cast<std::uint32_t>(kHttpHeadTimeoutMs)),
      m_port(port) {
    construct(address, doc_root);
}

server::server(const utf_string& address, std::uint16_t port,
               std::shared_ptr<request_handler> handler, std::size_t thread_pool_size, bool secure)
    : m_threadPoolSize(thread_pool_size),
      m_signals(m_io),
      m_acceptor(m_io),
      m_acceptPause(m_io),
      m_handler(std::move(handler)),
      m_registry(
          std::make_shared<connection_registry>(kMaxHttpConnections, kMaxHttpBodyBytesTotal)),
      m_secure(secure),
      m_startTime(static_cast<std::int64_t>(std::time(nullptr))),
      m_handshakeTimeoutMs(static_cast<std::uint32_t>(kHttpHandshakeTimeoutMs)),
      m_headTimeoutMs(static_cast<std::uint32_t>(kHttpHeadTimeoutMs)),
      m_port(port) {
    construct(address, m_handler->doc_root());
}

void server::construct(const utf_string& address, const utf_string& doc_root) {
    YW_LOG_INFO << "address [" << address << "], port [" << m_port << "], doc root [" << doc_root
                << "], threads [" << m_threadPoolSize << "], secure [" << (m_secure ? 1 : 0) << "]";
    // Digests and TLS need their providers before the first request.
    ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider().initialize();

    m_signals.add(SIGINT);
    m_signals.add(SIGTERM);
    m_signals.add(SIGQUIT);
    m_signals.async_wait([this](const boost::system::error_code& error, int) {
        if (error != boost::asio::error::operation_aborted) handle_stop();
    });

    if (m_secure) {
        const std::int32_t result = initSslContext();
        if (result != 0) {
            const utf_string text = "SSL initialization failed, error code [0x" + Hex(result) + "]";
            YW_LOG_ERROR << text;
            boost::system::error_code ignored;
            m_signals.clear(ignored);
            throw w32_exception(text, static_cast<DWORD>(result));
        }
    }

    boost::system::error_code error;
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::tcp::v6(), m_port);
    m_acceptor.open(endpoint.protocol(), error);
    if (error) {
        endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), m_port);
        error.clear();
        m_acceptor.open(endpoint.protocol(), error);
        if (error) Throw(error, "open");
    }
    if (endpoint.protocol() == boost::asio::ip::tcp::v6()) {
        // One socket for IPv6 and IPv4 clients.
        m_acceptor.set_option(boost::asio::ip::v6_only(false), error);
        if (error) {
            YW_LOG_INFO << "IPv6 only, error: " << error.message();
            error.clear();
        }
    }
    m_acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
    if (error) Throw(error, "set_option");
    m_acceptor.set_option(boost::asio::socket_base::keep_alive(true), error);
    if (error) Throw(error, "set_option");
    m_acceptor.bind(endpoint, error);
    if (error) Throw(error, "bind");
    m_acceptor.listen(kListenBacklog, error);
    if (error) Throw(error, "listen");
    m_port = m_acceptor.local_endpoint().port();
    // The backlog is drained by hand when descriptors run out; that accept
    // must find an empty backlog empty, not wait on it.
    m_acceptor.native_non_blocking(true, error);
    if (error) Throw(error, "set_option");
    m_reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));

    start_accept();
    YW_LOG_INFO << "started";
}

server::~server() {
    boost::system::error_code error;
    m_signals.clear(error);
    if (!m_io.stopped()) handle_stop();
    threads_wait();
    if (error) {
        YW_LOG_INFO << "completed with error [" << error.value() << "], message ["
                    << error.message() << "]";
    } else {
        YW_LOG_INFO << "completed";
    }
}

void server::run(bool wait) {
    for (std::size_t i = 0; i < m_threadPoolSize; ++i) {
        m_threads.push_back(std::make_shared<std::thread>([this] { m_io.run(); }));
    }
    if (wait) threads_wait();
}

void server::threads_wait() {
    for (const auto& thread : m_threads) {
        if (thread->joinable()) thread->join();
    }
    m_threads.clear();
}

void server::handle_stop() {
    {
        std::lock_guard<std::mutex> lock(m_acceptLock);
        if (m_acceptor.is_open()) {
            boost::system::error_code error;
            m_acceptor.close(error);
            if (error) {
                YW_LOG_INFO << "acceptor closed, error [" << error.value() << "], message ["
                            << error.message() << "]";
            } else {
                YW_LOG_INFO << "acceptor closed";
            }
        } else {
            YW_LOG_INFO << "acceptor closed";
        }
    }
    m_io.stop();
    YW_LOG_INFO << "stopped";
}

void server::start_accept() {
    YW_LOG_VERBOSE << "waiting for connections, secure[" << (m_secure ? "true" : "false") << "]";
    if (m_secure) {
        auto connection = boost::shared_ptr<connection_ssl>(new connection_ssl(
            m_io, *m_handler, *m_sslContext,
            [this](const utf_string& thumbprint, const utf_string& subject, std::int32_t& flag) {
                const bool accepted = decide_certificate(thumbprint, flag);
                if (!accepted) log_verdict(false, true, subject, thumbprint);
                return accepted;
            },
            m_registry));
        m_nextConnection = connection;
    } else {
        m_nextConnection = boost::shared_ptr<connection_nonssl>(
            new connection_nonssl(m_io, *m_handler, m_registry));
    }
    if (!m_acceptor.is_open()) return;
    m_acceptor.async_accept(
        m_nextConnection->socket(),
        [this](const boost::system::error_code& error) { handle_accept(error); });
}

void server::handle_accept(const boost::system::error_code& error) {
    std::lock_guard<std::mutex> lock(m_acceptLock);
    if (!error) {
        se_exception_initializer guard;
        try {
            admit_next_connection();
        }
        YW_GUARD_CATCH(guard)
    }
    if (error == boost::asio::error::operation_aborted && !m_acceptor.is_open()) return;
    if ((error == boost::asio::error::no_descriptors ||
         error == boost::system::errc::too_many_files_open_in_system) &&
        shed_waiting_connection()) {
        start_accept();
        return;
    }
    if (error && error != boost::asio::error::operation_aborted) {
        // The client stays in the backlog until the next accept takes it.
        YW_LOG_WARN << "accept failed, error [" << error.message() << "], retrying in ["
                    << kAcceptRetryPauseMs << "] ms";
        m_acceptPause.expires_after(std::chrono::milliseconds(kAcceptRetryPauseMs));
        m_acceptPause.async_wait([this](const boost::system::error_code& waited) {
            if (waited) return;
            std::lock_guard<std::mutex> hold(m_acceptLock);
            start_accept();
        });
        return;
    }
    start_accept();
}

void server::admit_next_connection() {
    connection_timer& timer = m_nextConnection->timer();
    if (m_secure) {
        // The time-outs as they stand when the client arrives.
        timer.set_read_timeout_ms(m_readTimeoutMs);
        timer.set_write_timeout_ms(m_writeTimeoutMs);
        timer.set_handshake_timeout_ms(m_handshakeTimeoutMs);
    }
    timer.set_head_timeout_ms(m_headTimeoutMs);
    boost::shared_ptr<connection_nonssl> evicted;
    if (!m_registry->admit(m_nextConnection, evicted)) {
        // Every open connection is being served: the newcomer waits for
        // nothing, it is closed at once.
        YW_LOG_WARN << "open connections exceed the limit of [" << m_registry->max_connections()
                    << "] and none waits for a request: closing the new one";
        m_nextConnection->stop();
        return;
    }
    if (evicted) evicted->close_for_room(m_registry->max_connections());
    m_nextConnection->start();
}

bool server::shed_waiting_connection() {
    if (!m_reserve) {
        // Taken again as soon as a descriptor is free.
        m_reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        return false;
    }
    m_reserve.reset();
    ywCore::UniqueFd shed(
        ::accept4(m_acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    const int acceptError = errno;
    const bool taken = static_cast<bool>(shed);
    shed.reset();
    m_reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!taken) {
        // With the table full an accept fails even on an empty backlog
        // (EAGAIN here): the caller's pause keeps that from spinning.
        YW_LOG_VERBOSE << "nothing taken off the backlog, error [" << acceptError << "]";
        return false;
    }
    YW_LOG_WARN << "no descriptor left for a new connection: closed it at once";
    return true;
}

// ---- TLS -----------------------------------------------------------------

std::int32_t server::initSslContext() {
    TaskExecuter* executer = TaskExecuter::instance();
    m_sslContext = ProvisionClientLib::MakeServerSslContext(executer->GetOpenSSLSettings());
    m_sslContext->set_verify_callback(
        [this](bool preverified, boost::asio::ssl::verify_context& context) {
            return verify_certificate(preverified, context);
        });
    if (SSL_CTX_set_session_id_context(m_sslContext->native_handle(),
                                       reinterpret_cast<const unsigned char*>(&m_startTime),
                                       sizeof(m_startTime)) != 1) {
        YW_LOG_ERROR << "error setting SSL id context";
    }
    const ywCertMgmt::AutoCertContext_t agent =
        ywCertMgmt::clientcertificatecache::instance()->getthisserverscertificatecontext();
    const ywCertMgmt::CertificateContext certificate(agent);
    YW_LOG_INFO << "using certificate : subject [" << certificate.GetSubject() << "], issuer ["
                << certificate.GetIssuer() << "], serial [" << certificate.GetSerialNumber()
                << "], thumbprint [" << certificate.GetThumbprint() << "]";
    if (SSL_CTX_set_dh_auto(m_sslContext->native_handle(), 1) != 1) return kSslSetupFailed;
    std::int32_t result = loadAgentCertificateChain();
    if (result != 0) return result;
    result = zvCertMgtX509::common_ssl::loadCertificate(*m_sslContext, certificate);
    if (result != 0) return result;
    return zvCertMgtX509::common_ssl::loadPrivateKey(*m_sslContext, certificate);
}

std::int32_t server::loadAgentCertificateChain() {
    TaskExecuter* executer = TaskExecuter::instance();
    if (executer->AgentCertificateThumbprint().empty()) {
        YW_LOG_ERROR << "failed to load certificate info";
        return kSslSetupFailed;
    }
    m_caThumbprint = executer->CACertificateThumbprint();
    const std::int32_t result = m_caThumbprint.empty() ? kSslSetupFailed : 0;
    YW_LOG_INFO << "CA certificate thumbprint [" << m_caThumbprint << "], return code [0x"
                << Hex(result) << "]";
    return result;
}

bool server::decide_certificate(const utf_string& thumbprint, std::int32_t& flag) const {
    TaskExecuter* executer = TaskExecuter::instance();
    if (!m_caThumbprint.empty() && boost::algorithm::iequals(thumbprint, m_caThumbprint)) {
        flag = 1;
        return true;
    }
    if (!executer->HasSharedSecret()) return false;
    if (executer->IsThumbprintTrusted(thumbprint)) {
        flag = 2;
        return true;
    }
    if (executer->ExecutionMode() == ProvisionClientLib::kExecutionModeProvision) {
        flag = 0;
        return true;
    }
    return false;
}

void server::log_verdict(bool accepted, bool preverified, const utf_string& subject,
                         const utf_string& thumbprint) const {
    const auto level = accepted ? ywCore::logger::verbose : ywCore::logger::warning;
    YW_LOG(level) << "ExecutionMode ["
                  << TaskExecuter::ExecutionModeText(TaskExecuter::instance()->ExecutionMode())
                  << "], verifying [" << subject << "], preverified [" << (preverified ? 1 : 0)
                  << "], returns [" << (accepted ? 1 : 0) << "], thumbprint [" << thumbprint
                  << "], CA thumbprint [" << m_caThumbprint << "]";
}

bool server::verify_certificate(bool preverified, boost::asio::ssl::verify_context& context) {
    const zvCertMgtX509::x509SslHelper_t helper(context);
    const utf_string subject = helper.GetSubject();
    TaskExecuter* executer = TaskExecuter::instance();
    const bool caPassed =
        zvCertMgtX509::common_ssl::VerifyCaThumbprint(preverified, helper, m_caThumbprint);
    bool accepted = false;
    if (caPassed) {
        accepted = true;
        executer->MatchAmsCertificateThumbprint(1, helper.thumbprint, false);
    } else if (executer->HasSharedSecret()) {
        if (executer->IsThumbprintTrusted(helper.thumbprint)) {
            accepted = true;
            executer->MatchAmsCertificateThumbprint(2, helper.thumbprint, false);
        } else if (executer->ExecutionMode() == ProvisionClientLib::kExecutionModeProvision) {
            accepted = true;
            executer->MatchAmsCertificateThumbprint(0, helper.thumbprint, false);
            YW_LOG_VERBOSE << "shared secret detected, allowing untrusted certificate [" << subject
                           << "], thumbprint [" << helper.thumbprint << "]";
        }
    }
    if (!caPassed) OnCertificateVerificationFailure(helper.thumbprint);
    log_verdict(accepted, preverified, subject, helper.thumbprint);
    return accepted;
}

void server::OnCertificateVerificationFailure(const utf_string& thumbprint) {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    ywCertMgmt::certificateinfo certificate;
    certificate.thumbprint = thumbprint;
    TaskExecuter::instance()->OnCertificateVerificationFailure(certificate);
}

}  // namespace server3
}  // namespace http
