#include "AsyncRpcCommon/message/AgentMessage.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <limits>
#include <locale>

#include "core/errors/ErrorText.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

constexpr std::size_t kLoggedKeys = 20;

}  // namespace

DWORD SecondsToTimeoutMs(double seconds) {
    if (std::isnan(seconds) || seconds < 0) return kDefaultTimeoutMs;
    if (std::isinf(seconds)) return INFINITE;
    const double ms = seconds * 1000.0;
    // 2^64 is the first value a DWORD cannot hold; the double compares exactly.
    constexpr double kBeyondDword = 18446744073709551616.0;
    const DWORD result = ms >= kBeyondDword ? DWORD_ALL_BITS : static_cast<DWORD>(ms);
    return result == INFINITE ? INFINITE - 1 : result;
}

bool AgentMessage_t::IsValid(bool idOnly) const {
    if (GetMessageId().empty()) return false;
    if (idOnly) return true;
    return !GetTargetEndpointId().empty() && !GetSourceEndpointId().empty() &&
           !GetSenderId().empty() && !GetRecipientId().empty();
}

bool AgentMessage_t::IsResponse() const {
    return !zv::uuid::IsNilText(GetResponseTo());
}

bool AgentMessage_t::IsValidResponse() const {
    const utf_string status = GetResponseStatus();
    return status.empty() || zv::string::iequal(status, "ValidResponse");
}

double AgentMessage_t::GetTimeoutValue() const {
    utf_string text = boost::algorithm::trim_copy(GetTimeout(), std::locale::classic());
    if (text.empty()) text = "300";
    return boost::lexical_cast<double>(text);
}

DWORD AgentMessage_t::GetTimeoutMs() const {
    return SecondsToTimeoutMs(GetTimeoutValue());
}

time_point_t AgentMessage_t::GetCreationTime() const {
    const utf_string text = GetValue("CreationTime");
    if (text.empty()) return UtcNowWholeSeconds();
    return FromMessageTimeText(text);
}

void AgentMessage_t::ValidateMessage(const utf_string& context, bool idOnly) const {
    if (IsValid(idOnly)) return;
    YW_LOG_WARN << "context [" << context << "], message is invalid: " << ToString(false);
    throw w32_exception("Invalid message", 14);
}

utf_string AgentMessage_t::ToString(bool brief) const {
    utf_string text;
    if (brief) {
        text = "MessageID [" + GetMessageId() + "], MessageType [" + GetMessageType() +
               "], TargetEndpoint [" + GetTargetEndpointId() + "], RecipientId [" +
               GetRecipientId() + "], SourceEndpoint [" + GetSourceEndpointId() + "], SenderId [" +
               GetSenderId() + "], Timeout [" + GetTimeout() + "], CreateTime [" +
               GetValue("CreationTime") + "]";
        for (const char* key : {"ResponseTo", "ResponseStatus"}) {
            const utf_string value = GetValue(key);
            if (!value.empty()) text += utf_string(", ") + key + " [" + value + "]";
        }
    } else {
        text = PrintPropertyMap(*this, "", "", SecretPropertyFilter(*this), kLoggedKeys);
    }
    if (!m_files.empty()) text += ", files number [" + std::to_string(m_files.size()) + "]";
    return text;
}

const char* MessageOrigin_t::KindName(Kind kind) {
    switch (kind) {
        case Kind::Agent:
            return "Agent";
        case Kind::Server:
            return "Server";
        case Kind::Plugin:
            return "Plugin";
        case Kind::Unknown:
            break;
    }
    return "Unknown";
}

IAgentMessageContext_ptr_t AgentMessage_t::SetMessageContext(IAgentMessageContext_ptr_t context) {
    std::swap(m_context, context);
    return context;
}

void AgentMessagingSupport::GetResponseMessage(const CPropertyMap& request, CPropertyMap& response,
                                               bool newId) {
    response.Clear();
    if (newId) response.Set("MessageId", zv::uuid::ToText(zv::uuid::Generate()));
    response.Set("SourceEndpointId", request.GetValue("TargetEndpointId"));
    response.Set("SenderId", request.GetValue("RecipientId"));
    response.Set("TargetEndpointId", request.GetValue("SourceEndpointId"));
    response.Set("RecipientId", request.GetValue("SenderId"));
    response.Set("MessageType", request.GetValue("MessageType"));
    response.Set("ResponseTo", request.GetValue("MessageId"));
    response.Set("Timeout", request.GetValue("Timeout"));
    utf_string status = request.GetValue("ResponseStatus");
    if (status.empty()) status = "ValidResponse";
    response.Set("ResponseStatus", status);
    response.Set("CreationTime", ToMessageTimeText(UtcNowWholeSeconds()));

    if (!zv::string::iequal(status, "ValidResponse")) {
        YW_LOG_ERROR << "message is already failed response: "
                     << PrintPropertyMap(request, "", "", SecretPropertyFilter(request),
                                         kLoggedKeys);
        throw w32_exception(
            "Failed to create response message for already failed response with MessageId [" +
                request.GetValue("MessageId") + "], status [" + status + "]",
            22);
    }
    const utf_string type = request.GetValue("MessageType");
    if (zv::string::iequal(type, "infraShutdownPlugin")) {
        YW_LOG_ERROR << "response to shutdown message is not allowed: "
                     << PrintPropertyMap(request, "", "", SecretPropertyFilter(request),
                                         kLoggedKeys);
        throw w32_exception("Response to shutdown message is not allowed! MessageId [" +
                                request.GetValue("MessageId") + "], type [" + type + "]",
                            22);
    }
}

void AgentMessagingSupport::GetResponseMessage(const AgentMessage_t& request,
                                               AgentMessage_t& response, bool newId) {
    GetResponseMessage(static_cast<const CPropertyMap&>(request),
                       static_cast<CPropertyMap&>(response), newId);
}

}  // namespace ywAsyncRpcCommon
