#pragma once
// What the local HTTP server's tests share: an agent state for the request
// handler whose answers the test sets, requests as bytes, and a blocking
// loopback client that reads replies under a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "Agent.Service.Lib/httpserver/request_handler.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "CertMgtX509/tests/cert_fixtures.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/host/directories.h"
#include "core/text/rjson.h"
#include "temp_folder.h"

namespace httptest {

// The plain-HTTP state after a passing shared-secret ping from `address`
// (flag 2): exchanges from there pass and return nothing.
class TestState : public http::server3::handler_agent_state {
public:
    std::pair<std::int32_t, utf_string> GetAmsCertificateThumbprint() const override {
        std::lock_guard<std::mutex> lock(m_lock);
        return {flag, ""};
    }
    bool SetAmsCertificateThumbprint(std::int32_t f, const utf_string&) override {
        std::lock_guard<std::mutex> lock(m_lock);
        flag = f;
        return true;
    }
    utf_string GetPlainHttpAddress() const override {
        std::lock_guard<std::mutex> lock(m_lock);
        return address;
    }
    void SetPlainHttpAddress(const utf_string& a) override {
        std::lock_guard<std::mutex> lock(m_lock);
        address = a;
    }
    bool HasSharedSecret() const override { return false; }
    ywCore::securestring GetSharedSecret() const override { return {}; }
    void SetThumbprintTrusted(const utf_string&) override {}
    utf_string GetAgentCertificateThumbprint() const override { return ""; }
    zv::rjson GetPingResponse() const override { return zv::rjson::parse("{\"state\":\"up\"}"); }
    void ProcessSyncCall(ywAsyncRpcCommon::ServerManifestExchangeData_t&) override {}

    mutable std::mutex m_lock;
    std::int32_t flag = 2;
    utf_string address = "127.0.0.1";
};

// The store folder (under the program directory) of the agent certificate
// that InstallAgentCertificate writes.
inline std::string CertificateStoreName() {
    return "zvtest-https-" + std::to_string(::getpid());
}
inline boost::filesystem::path CertificateStore() {
    return boost::filesystem::path(zv::directories::GetProgramDirectory()) / CertificateStoreName();
}

// Gives the configured agent state device "A1" with the fixtures' agent
// certificate, issued by their CA, whose thumbprint becomes the pin. The
// caller removes CertificateStore() and destroys the certificate singletons.
inline bool InstallAgentCertificate() {
    TaskExecuter::SetDeviceID("A1");
    ywCertMgmt::CertificateAgentConfig::instance()->SetCertStore(CertificateStoreName());
    ywCertMgmt::clientcertificatecache::destroy();
    boost::filesystem::create_directories(CertificateStore());
    const auto& f = certtest::Get();
    zvtest::WriteFile((CertificateStore() / "Yarrowen Server (A1).pem").string(),
                      certtest::PemOf(f.agent.get()) + certtest::PemOf(f.agentKey.get()));
    zvtest::WriteFile((CertificateStore() / "Yarrowen CA ().pem").string(),
                      certtest::PemOf(f.ca.get()));
    return TaskExecuter::instance()->CheckCertificate(true);
}

inline std::string Put(const std::string& body, const std::string& version = "HTTP/1.1",
                       const std::string& extraHeaders = "") {
    return "PUT /zorvik/agent/v1 " + version +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extraHeaders + "\r\n" + body;
}

inline std::string ExchangeBody() {
    return "{\"ver\":\"2.0\",\"func\":\"exchange\",\"id\":\"dev\",\"manifest\":\"\","
           "\"data\":\"\"}";
}

inline std::string Exchange(const std::string& version = "HTTP/1.1",
                            const std::string& extraHeaders = "") {
    return Put(ExchangeBody(), version, extraHeaders);
}

// The reply body of an exchange that returned nothing.
inline const char* kEmptyExchangeReply = "{\"manifest\":\"\",\"ver\":\"2.0\",\"data\":\"\"}";

// A blocking TCP client; every read waits at most the deadline.
class Client {
public:
    // "127.0.0.1" or "::1".
    Client(const std::string& address, std::uint16_t port) {
        const bool v6 = address.find(':') != std::string::npos;
        m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        if (v6) {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &to.sin6_addr);
            m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
        } else {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
            m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
        }
    }
    ~Client() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_connected; }

    bool Send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One whole reply (head and the body its "Content-Length" gives), or
    // empty when the connection ended or the deadline passed first.
    std::string ReadReply(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto head = m_pending.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::size_t length = 0;
                const auto at = m_pending.find("Content-Length: ");
                if (at != std::string::npos && at < head) {
                    length = std::stoul(m_pending.substr(at + 16));
                }
                if (m_pending.size() >= head + 4 + length) {
                    std::string reply = m_pending.substr(0, head + 4 + length);
                    m_pending.erase(0, head + 4 + length);
                    return reply;
                }
            }
            if (!Fill(end)) return "";
        }
    }

    // True when the server ends the connection (end of stream or reset)
    // before the deadline, with no further bytes.
    bool ReadsEnd(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        const std::size_t before = m_pending.size();
        while (Fill(end)) {
        }
        return m_ended && m_pending.size() == before;
    }

private:
    // Reads what arrives; false at the end of the stream or the deadline.
    bool Fill(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            m_ended = true;
            return false;
        }
        m_pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    bool m_ended = false;
    std::string m_pending;
};

inline int StatusOf(const std::string& reply) {
    if (reply.size() < 12) return 0;
    return std::stoi(reply.substr(9, 3));
}

}  // namespace httptest
