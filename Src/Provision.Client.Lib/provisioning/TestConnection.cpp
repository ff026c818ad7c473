#include "Provision.Client.Lib/provisioning/TestConnection.h"

#include <boost/beast/http/status.hpp>
#include <memory>
#include <sstream>
#include <string>

#include "Provision.Client.Lib/https/RestShared.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/ProvisionWebSocketClient.h"
#include "Provision.Client.Lib/tls/SslContext.h"
#include "Provision.Client.Lib/tls/TlsProvider.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/security/credential.h"
#include "core/text/rjson.h"
#include "netsys/AddressList.h"

namespace ProvisionClientLib {

namespace {

constexpr DWORD kClientStopWaitMs = 1000;
using rest::kApiPath;
using rest::kFailed;
using rest::Trimmed;

// Clears the process-wide client-certificate flag for its life and sets it
// again at the end when it was set before.
class ClientCertificateOff {
public:
    explicit ClientCertificateOff(ProvisionTaskExecuter& executer)
        : m_executer(executer), m_wasSet(executer.SetUseClientCertificate(false)) {}
    ~ClientCertificateOff() {
        if (m_wasSet) m_executer.SetUseClientCertificate(true);
    }
    ClientCertificateOff(const ClientCertificateOff&) = delete;
    ClientCertificateOff& operator=(const ClientCertificateOff&) = delete;

private:
    ProvisionTaskExecuter& m_executer;
    const bool m_wasSet;
};

}  // namespace

TestConnection::rcConnectionCode_t TestConnection::Ping(const ConnectionTarget_t& target,
                                                        DWORD timeout,
                                                        ywCore::event_handle_t event) {
    YW_LOG_INFO << "connection: " << target << "), timeout [" << timeout << "] ms";
    YW_LOG_INFO << "disabling client certificate usage for Ping call";
    rcConnectionCode_t result;
    se_exception_initializer guard;
    try {
        ProvisionTaskExecuter* executer = ProvisionTaskExecuter::instance();
        const ClientCertificateOff certificateOff(*executer);
        executer->Start(false, executer->GetHttpServerPort());
        const std::int64_t priority = executer->GetWebSocketsPriority();
        if (priority < 1) {
            // Without websockets nothing is tested: say so, rather than an
            // empty text that reads as a passed test.
            result.text = "WebSocket Ping skipped: websockets priority [" +
                          std::to_string(priority) + "] is below 1";
            YW_LOG_INFO << "response: " << result.text;
            return result;
        }
        se_exception_initializer clientGuard;
        utf_string answer;
        std::shared_ptr<ProvisionWebSocketClient> client;
        try {
            client = std::make_shared<ProvisionWebSocketClient>(target, *executer);
            executer->GetDeferredErrorClients().Submit(client, executer->GetClientDisposeDelay());
            client->Start(timeout, event);
            answer = client->call_ping_impl(static_cast<long>(timeout), event);
            client->NotifyStatusEvent(
                client.get(), ywAsyncRpcCommon::AsyncExchangeClient::StatusEvent::Connected);
            client->Stop(kClientStopWaitMs);
        }
        YW_GUARD_CATCH(clientGuard)
        if (clientGuard.size() != 0) {
            // The deferred list disposes of the client.
            YW_LOG_INFO << "WebSocket Ping failed with error " << clientGuard.GetErrorCode(0)
                        << "; " << clientGuard.GetMessageText();
            result.code = clientGuard.GetErrorCode(0);
            result.text = "Failed to execute ping: " + clientGuard.GetMessageText();
            // What made the connection fail, which the error does not say.
            const utf_string cause = client ? client->GetFailureReason() : utf_string();
            if (!cause.empty()) result.text += "; " + cause;
            YW_LOG_INFO << result.text;
            return result;
        }
        result.text = "WebSocket Ping [" + answer + "]";
        YW_LOG_INFO << "response: " << result.text;
        result.code = 0;
        return result;
    }
    YW_GUARD_CATCH(guard)
    result.code = guard.GetErrorCode(0);
    result.text = "Failed to execute ping: " + guard.GetMessageText();
    YW_LOG_INFO << result.text;
    return result;
}

DWORD TestConnection::TestAMSCredentials(const utf_string& server, const utf_string& port,
                                         const utf_string& user, const utf_string& password,
                                         const ywAsyncRpcCommon::ProxyInfo_t& proxy,
                                         ZvHttp::InteractiveVerifier& verifier, utf_string& text) {
    YW_LOG_INFO << "server [" << server << "], port [" << port << "], proxy: " << proxy.ToString();
    utf_string host = Trimmed(server);
    const utf_string portText = Trimmed(port);
    ywnetsys::BracketIPv6Address(host);
    return TestAMSCredentialsImpl(host, portText, user, password, proxy, verifier, text);
}

DWORD TestConnection::TestAMSCredentialsImpl(const utf_string& server, const utf_string& port,
                                             const utf_string& user, const utf_string& password,
                                             const ywAsyncRpcCommon::ProxyInfo_t& proxy,
                                             ZvHttp::InteractiveVerifier& verifier,
                                             utf_string& text) {
    if (user.empty()) {
        text = "Username is Required";
        return kFailed;
    }
    se_exception_initializer guard;
    try {
        ZvHttp client(server, port, proxy);
        zv::rjson body = zv::rjson::object();
        body.add("username", user);
        body.add("password", password);

        const SslContextPtr context =
            MakeClientSslContext(TlsProvider::instance()->GetOpenSSLSettings());
        ywCertMgmt::AutoCertContext_t authority;
        try {
            authority = ywCertMgmt::clientcertificatecache::instance()
                            ->getthisserverscacertificatecontext();
        } catch (const ywException& e) {
            YW_LOG_VERBOSE << "getcacertificatecontext failed with exception [" << e.what() << "]";
        }
        // The credential test never presents a client certificate.
        SetCertContexts(*context, ywCertMgmt::AutoCertContext_t(), authority);
        context->set_verify_callback(
            [&verifier](bool preverified, boost::asio::ssl::verify_context& verify) {
                return verifier(preverified, verify);
            });

        std::string answer;
        const ZvHttp::ZvHttpResult result = client.MakeSyncJsonRequest(
            kApiPath, "ValidateCredentials", true, *context, body, answer);
        const auto failedLine = [&] {
            YW_LOG_WARN << "failed, server [" << server << "], port [" << port
                        << "], message: " << text;
        };
        switch (result.status) {
            case 417:
                text = result.message;
                return kFailed;
            case 200: {
                const zv::rjson reply = zv::rjson::parse(answer);
                const bool success = reply.has("success") && reply.at("success").to_bool();
                if (success) {
                    text.clear();
                    YW_LOG_INFO << "success, server [" << server << "], port [" << port
                                << "], message: ";
                    return 0;
                }
                text = reply.has("message") ? reply.at("message").to_string() : utf_string();
                failedLine();
                return kFailed;
            }
            case 404:
                text = "HTTPS Connection to " + server + " on port " + port +
                       " succeeded, but the Agent Management Service did not respond.";
                failedLine();
                return kFailed;
            case 407:
                text = "Proxy authentication is required.";
                failedLine();
                return kFailed;
            default: {
                text = result.message.empty()
                           ? utf_string("Failed connecting to server: unexpected error response.")
                           : result.message;
                const auto reason = boost::beast::http::obsolete_reason(
                    static_cast<boost::beast::http::status>(result.status));
                YW_LOG_WARN << "failed, status [" << std::string(reason.data(), reason.size())
                            << "], server [" << server << "], port [" << port << "], message ["
                            << text << "]";
                return kFailed;
            }
        }
    }
    YW_GUARD_CATCH(guard)
    text = guard.GetMessageText();
    YW_LOG_WARN << "failed, server [" << server << "], port [" << port << "], error: " << text;
    return guard.GetErrorCode(0);
}

DWORD TestConnection::TestAMSCredentialsWithProxy(
    const utf_string& server, const utf_string& port, const utf_string& user,
    const utf_string& password, const utf_string& proxyMode, const utf_string& proxyUri,
    const utf_string& defaultScheme, const utf_string& proxyUser, const utf_string& proxyPassword,
    ZvHttp::InteractiveVerifier& verifier, utf_string& text) {
    ywAsyncRpcCommon::ProxyInfo_t proxy;
    proxy.SetMode(ywAsyncRpcCommon::ProxyInfo_t::ModeFromString(proxyMode));
    // The URI with its default scheme when it names none.
    utf_string uri = proxyUri;
    if (!uri.empty() && uri.find("://") == utf_string::npos && !defaultScheme.empty()) {
        const utf_string separator =
            defaultScheme.size() >= 3 &&
                    defaultScheme.compare(defaultScheme.size() - 3, 3, "://") == 0
                ? utf_string()
                : utf_string("://");
        uri = defaultScheme + separator + uri;
    }
    proxy.setUri(uri);
    if (!proxyUser.empty()) {
        proxy.SetCredential(
            std::make_shared<ywCore::credential>(proxyUser.c_str(), proxyPassword.c_str()));
    }
    return TestAMSCredentials(server, port, user, password, proxy, verifier, text);
}

}  // namespace ProvisionClientLib
