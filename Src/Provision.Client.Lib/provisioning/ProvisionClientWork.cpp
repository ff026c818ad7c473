#include "Provision.Client.Lib/provisioning/ProvisionClientWork.h"

#include <memory>

#include "Provision.Client.Lib/provisioning/IProvisionAttempt.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskManager.h"
#include "Provision.Client.Lib/provisioning/ProvisionWebSocketClient.h"
#include "Provision.Client.Lib/tls/SslContext.h"
#include "Provision.Client.Lib/tls/TlsProvider.h"
#include "core/errors/exceptions.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

namespace {

constexpr DWORD kProvisionFailed = 6;

}  // namespace

ProvisionClientWork::ProvisionClientWork(IProvisionAttempt& attempt, const utf_string& clientId)
    : AsyncRpcClientLoopImpl(clientId), m_attempt(attempt) {
    YW_LOG_VERBOSE << "called";
}

ProvisionClientWork::~ProvisionClientWork() = default;

std::int64_t ProvisionClientWork::GetClientPoll_ms() {
    return m_attempt.GetClientPoll_ms();
}

std::int64_t ProvisionClientWork::GetReconnectTimeout_ms() {
    return m_attempt.GetReconnectTimeout_ms();
}

ywAsyncRpcCommon::QueueProcessor& ProvisionClientWork::GetQueueProcessor() {
    return *ProvisionQueueProcessor::instance();
}

void ProvisionClientWork::OnException(const utf_char* operation, HRESULT code,
                                      se_exception_initializer* guard) {
    m_attempt.OnRpcException(operation ? operation : __PRETTY_FUNCTION__, code, guard);
}

ProvisionClientWork::ManufactureResult_t ProvisionClientWork::ManufactureAsyncClient() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    se_exception_initializer guard;
    const ConnectionTarget_t target = m_attempt.GetTargetProvider().GetTarget();
    const utf_string serverId = "async:" + target.address + ":" + target.port;
    YW_LOG_VERBOSE << "host [" << target.address << "], port [" << target.port << "], deviceID ["
                   << target.deviceID << "]";
    if (m_attempt.GetWebSocketsPriority() > 0) {
        std::shared_ptr<ProvisionWebSocketClient> client;
        try {
            CheckOpenSSLSettings(TlsProvider::instance()->GetOpenSSLSettings());
            client = std::make_shared<ProvisionWebSocketClient>(target, m_attempt);
            m_attempt.GetDeferredErrorClients().Submit(client,
                                                       m_attempt.GetNewClientDisposeDelay());
            client->Start(static_cast<DWORD>(GetClientPoll_ms()), GetShutdownEvent());
            m_attempt.SetConnectionFailure(utf_string());
            ManufactureResult_t result;
            result.client = client;
            result.serverId = serverId;
            result.target = target;
            return result;
        }
        YW_GUARD_CATCH(guard)
        if (client) {
            m_attempt.SetConnectionFailure(client->GetFailureReason());
            // The deferred clients keep the client a while: it gives up its
            // connection, its thread and its descriptors now.
            se_exception_initializer unbindGuard;
            try {
                client->Unbind();
            }
            YW_GUARD_CATCH(unbindGuard)
        }
        YW_LOG_INFO << "WebSocket Provision Client failed with error " << guard.GetErrorCode()
                    << "; " << guard.GetErrorText();
    }
    throw w32_exception("Failed to provision; error=" + std::to_string(guard.GetErrorCode()) +
                            "; " + guard.GetErrorText() + ".",
                        kProvisionFailed);
}

void ProvisionClientWork::DisposeFailedClient(
    const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t& client) {
    m_attempt.GetDeferredErrorClients().Submit(client, m_attempt.GetClientDisposeDelay());
}

}  // namespace ProvisionClientLib
