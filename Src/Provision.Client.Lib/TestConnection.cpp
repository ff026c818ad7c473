#include "Provision.Client.Lib/TestConnection.h"

#include <memory>
#include <sstream>

#include "Provision.Client.Lib/interim/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/interim/ProvisionWebSocketClient.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

namespace {

constexpr DWORD kClientStopWaitMs = 1000;

// Clears the process-wide client-certificate flag for its life and sets it
// again at the end when it was set before.
class ClientCertificateOff {
public:
    explicit ClientCertificateOff(std::atomic<bool>& flag)
        : m_flag(flag), m_wasSet(flag.exchange(false)) {}
    ~ClientCertificateOff() {
        if (m_wasSet) m_flag.store(true);
    }
    ClientCertificateOff(const ClientCertificateOff&) = delete;
    ClientCertificateOff& operator=(const ClientCertificateOff&) = delete;

private:
    std::atomic<bool>& m_flag;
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
        const ClientCertificateOff certificateOff(executer->useClientCertificate);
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
        try {
            const auto client = std::make_shared<ProvisionWebSocketClient>(target);
            executer->GetDeferredErrorClients().Submit(client, executer->GetClientDisposeDelay());
            client->Start(timeout, event);
            answer = client->call_ping_impl(static_cast<long>(timeout), event);
            client->NotifyStatusEvent(client.get(),
                                      ywAsyncRpcCommon::AsyncExchangeClient::StatusEvent::Connected);
            client->Stop(kClientStopWaitMs);
        }
        YW_GUARD_CATCH(clientGuard)
        if (clientGuard.size() != 0) {
            // The deferred list disposes of the client.
            YW_LOG_INFO << "WebSocket Ping failed with error " << clientGuard.GetErrorCode(0)
                        << "; " << clientGuard.GetErrorText();
            result.code = clientGuard.GetErrorCode(0);
            result.text = "Failed to execute ping: " + clientGuard.GetErrorText();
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
    result.text = "Failed to execute ping: " + guard.GetErrorText();
    YW_LOG_INFO << result.text;
    return result;
}

}  // namespace ProvisionClientLib
