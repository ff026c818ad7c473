#include "Agent.Discovery.Plugin/MessageHandlerBase.h"

#include <locale>
#include <utility>

#include "Agent.Discovery.Plugin/DiscoveryTexts.h"
#include "Agent.Discovery.Plugin/MessageText.h"
#include "Agent.Discovery.Plugin/PluginManagerEventListener.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/errors/BasicException.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/settings/CommandLineArgs.h"
#include "core/text/JsonMembers.h"

namespace {

using ywAsyncRpcCommon::param_map_t;

constexpr DWORD kOperationInProgress = 1618;
constexpr char kOriginChannelKey[] = "_origin_channel";

utf_string LowerCased(utf_string text) {
    ywCore::ToLowerRange(text, std::locale());
    return text;
}

// The router stamps the channel a message came over; only the agent itself
// and the server's authenticated channels count.
bool CameOverAuthenticatedChannel(const zv::agent::Message& request) {
    const utf_string channel = request.GetAgentMessage().GetValue(kOriginChannelKey);
    return channel == "agent" || channel == "server";
}

// Keeps the package requests to one at a time: registers the request as the
// pending one for its lifetime, refuses another while one is pending, and
// recognises a resend of the pending one.
class ensureSingleRequest {
public:
    ensureSingleRequest(std::recursive_mutex& lock, MessageHandlerBase::request_map_t& pending,
                        ywCore::manualresetevent& noPending, const zv::agent::MessagePtr& request,
                        bool registerPending)
        : m_lock(lock), m_pending(pending), m_noPending(noPending) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        const utf_string key = LowerCased(request->GetMessageId());
        if (!m_pending.empty()) {
            const auto& current = *m_pending.begin();
            if (current.first == key) {
                YW_LOG_VERBOSE << "The request with message id '" << key << "' of type "
                               << request->GetMessageType()
                               << " was resent while pending, ignoring second invocation.";
                m_resend = true;
                return;
            }
            // The pending request is named, not repeated: its data may be
            // as large as a message can carry.
            throw ywException(kOperationInProgress,
                              "The request with message id '" + key + "' of type '" +
                                  request->GetMessageType() +
                                  "' failed because another operation is pending. The pending "
                                  "operation has message id '" +
                                  current.first + "', type " + current.second->GetMessageType());
        }
        if (registerPending) {
            m_pending.emplace(key, request);
            m_noPending.reset();
            m_owner = true;
        }
    }
    ~ensureSingleRequest() {
        if (!m_owner) return;
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_pending.clear();
        m_noPending.set();
    }
    ensureSingleRequest(const ensureSingleRequest&) = delete;
    ensureSingleRequest& operator=(const ensureSingleRequest&) = delete;

    bool IsResend() const { return m_resend; }

private:
    std::recursive_mutex& m_lock;
    MessageHandlerBase::request_map_t& m_pending;
    ywCore::manualresetevent& m_noPending;
    bool m_owner = false;
    bool m_resend = false;
};

}  // namespace

MessageHandlerBase::MessageHandlerBase(zv::agent::Plugin& plugin,
                                       ywPluginManager::IAgentPluginManager& manager)
    : m_plugin(plugin), m_manager(manager) {}

void MessageHandlerBase::SendMessage(zv::agent::MessagePtr message) const {
    m_plugin.Send(std::move(message));
}

bool MessageHandlerBase::HandlePluginManagerMessage(zv::agent::MessagePtr request,
                                                    pm_method_t method, bool sendResponse,
                                                    bool registerPending) {
    bool replied = false;
    return HandlePluginManagerMessage(std::move(request), method, sendResponse, registerPending,
                                      replied);
}

bool MessageHandlerBase::HandlePluginManagerMessage(zv::agent::MessagePtr request,
                                                    pm_method_t method, bool sendResponse,
                                                    bool registerPending, bool& replied) {
    replied = false;
    const utf_string type = request->GetMessageType();
    const utf_string messageId = request->GetMessageId();
    YW_LOG_INFO << "called for " << type << " with msgid: " << messageId;
    YW_LOG_VERBOSE << "JSON: " << zvDiscovery::LoggedText(zvDiscovery::MessageDataOf(*request));
    if (request->IsResponse()) return false;

    se_exception_initializer guard;
    ywPluginManager::MessageTransaction transaction;
    transaction.msgId = messageId;
    // The operation takes the data over: the request, pending for as long
    // as the operation runs, does not hold a second copy of it.
    transaction.requestJson = zvDiscovery::TakeMessageData(*request);
    transaction.responded = false;
    transaction.listener = this;
    transaction.authenticatedChannel = CameOverAuthenticatedChannel(*request);

    ywPluginManager::IAgentPluginManager::result_t result;
    bool failed = false;
    utf_string errorText;
    utf_string errorContext;
    try {
        ensureSingleRequest single(m_requestLock, m_pendingRequests, m_noPendingRequest, request,
                                   registerPending);
        if (single.IsResend()) return true;
        result = (m_manager.*method)(transaction);
    } catch (const zv::basic_exception<std::string>& e) {
        failed = true;
        errorText = utf_string("A json parsing error occurred. ") + e.what();
        YW_LOG_ERROR << "failed with a json exception: " << errorText;
        errorContext = "jsonParsingFailure";
    } catch (...) {
        failed = true;
        guard.HandleCurrentException(__FILE__, __LINE__);
        errorText = guard.GetErrorText();
        YW_LOG_ERROR << "failed: " << errorText;
        errorContext = getErrorContext(guard.GetErrorCode(0));
    }
    // The reply is made without the request's data: it goes now.
    utf_string().swap(transaction.requestJson);

    if (failed) {
        result.replyJson = BuildPluginManagerReply(request, transaction.responded, messageId,
                                                   errorText, errorContext);
        result.succeeded = false;
        replied = transaction.responded;
        sendResponse = !transaction.responded;
    } else {
        YW_LOG_INFO << type << " result: " << (result.succeeded ? 1 : 0)
                    << ", JSON: " << result.replyJson;
    }

    if (sendResponse) {
        zv::agent::MessagePtr response = m_plugin.CreateResponse(request);
        response->SetResponseStatus(result.succeeded ? zv::agent::ValidResponse
                                                     : zv::agent::ErrorProcessingRequest);
        response->SetMessageData(result.replyJson);
        SendMessage(response);
        replied = true;
    }
    return result.succeeded;
}

bool MessageHandlerBase::RunUnlessRequestPending(const std::function<void()>& work) {
    std::lock_guard<std::recursive_mutex> guard(m_requestLock);
    if (!m_pendingRequests.empty()) return false;
    work();
    return true;
}

zv::agent::MessagePtr MessageHandlerBase::FindPendingRequest(const utf_string& messageId) {
    const utf_string key = LowerCased(messageId);
    std::lock_guard<std::recursive_mutex> guard(m_requestLock);
    const auto found = m_pendingRequests.find(key);
    return found == m_pendingRequests.end() ? zv::agent::MessagePtr() : found->second;
}

bool MessageHandlerBase::WaitNoPendingRequest(DWORD timeoutMs) {
    return ywCore::WaitForSingleEvent(m_noPendingRequest.GetHandle(), timeoutMs) == 0;
}

utf_string MessageHandlerBase::getErrorContext(DWORD errorCode) {
    YW_LOG_VERBOSE << "called with Error Code: " << errorCode;
    return errorCode == kOperationInProgress ? "operationInProgress" : "generalFailure";
}

utf_string MessageHandlerBase::BuildPluginManagerReply(zv::agent::MessagePtr request,
                                                       bool installationStarted,
                                                       const utf_string& transactionId,
                                                       const utf_string& result,
                                                       const utf_string& errorContext) {
    const param_map_t reply{{zvDiscovery::kTransactionIdKey, transactionId},
                            {zvDiscovery::kResultKey, result},
                            {zvDiscovery::kErrorContextKey, errorContext}};
    const utf_string json = ywCore::JsonToString(MapToJsonObject(reply));
    if (installationStarted) {
        zv::agent::MessagePtr failure =
            m_plugin.CreateMessage(zvDiscovery::kPluginsInstallationFailed, request->GetSenderId());
        failure->SetResponseStatus(zv::agent::ErrorProcessingRequest);
        failure->SetMessageData(json);
        SendMessage(failure);
    }
    return json;
}
