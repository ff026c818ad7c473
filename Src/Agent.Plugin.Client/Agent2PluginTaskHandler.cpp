#include "Agent.Plugin.Client/Agent2PluginTaskHandler.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"

namespace ZorvikAgentPluginClientImpl {

namespace {

constexpr const char* kTaskPropertiesName = "TaskProperties";
constexpr const char* kExecuteContext = "Agent2PluginTaskHandler::execute()";
// Refusing a message the agent may not send.
constexpr DWORD kNotAcceptedCode = 13;
// The agent's watchdog ping.
constexpr const char* kRoutinePingType = "infraPing";

// The two messages this library builds itself from the agent's tasks: one
// that arrives as an agent message is forged, whoever sent it.
bool IsLocalOnlyType(const utf_string& type) {
    return boost::algorithm::iequals(type, "infraRegisterPlugin") ||
           boost::algorithm::iequals(type, "infraShutdownPlugin");
}

bool AllDigits(const utf_string& text, std::size_t from, std::size_t to) {
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// The JSON type a value keeps without its quotes: null, true, false, or
// digits with an optional fraction. Digits with a leading zero before more
// digits ("007") stay text, since JSON has no such number, and so do
// digits too large for a double.
bool UnquotedType(const utf_string& value, rapidjson::Type& type) {
    if (value == "null") {
        type = rapidjson::kNullType;
        return true;
    }
    if (value == "true" || value == "false") {
        type = value == "true" ? rapidjson::kTrueType : rapidjson::kFalseType;
        return true;
    }
    const std::size_t point = value.find('.');
    const std::size_t whole = point == utf_string::npos ? value.size() : point;
    if (!AllDigits(value, 0, whole)) return false;
    if (point != utf_string::npos && !AllDigits(value, point + 1, value.size())) return false;
    if (whole > 1 && value[0] == '0') return false;
    // A number past the range of a double is refused by the JSON reader.
    if (!std::isfinite(std::strtod(value.c_str(), nullptr))) return false;
    type = rapidjson::kNumberType;
    return true;
}

// The message the handler on this thread is delivering and no receiver
// has taken yet.
thread_local ywAsyncRpcCommon::AgentMessage_t* t_handedOver = nullptr;

}  // namespace

MessageHandOver::MessageHandOver(ywAsyncRpcCommon::AgentMessage_t& message)
    : m_previous(t_handedOver) {
    t_handedOver = &message;
}

MessageHandOver::~MessageHandOver() {
    t_handedOver = m_previous;
}

ywAsyncRpcCommon::AgentMessage_t* TakeDeliveredMessage(
    const ywAsyncRpcCommon::AgentMessage_t& message) {
    if (t_handedOver != &message) return nullptr;
    ywAsyncRpcCommon::AgentMessage_t* taken = t_handedOver;
    t_handedOver = nullptr;
    return taken;
}

Agent2PluginTaskHandler::Agent2PluginTaskHandler(ywAsyncRpcCommon::TaskManager* taskManager,
                                                 const utf_string& deviceId,
                                                 const utf_string& taskId)
    : WorkBaseTaskHandler(taskManager, deviceId, taskId) {
    // It names the message it carries once that has come.
    SetQuietStart();
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], task ID [" << taskId << "]";
}

Agent2PluginTaskHandler::~Agent2PluginTaskHandler() = default;

void Agent2PluginTaskHandler::execute() {
    utf_string refusal;
    se_exception_initializer guard;
    try {
        ywAsyncRpcCommon::SessionResults_t results;
        if (WaitResults(results, true)) {
            ywAsyncRpcCommon::AgentMessage_t message;
            const auto found =
                ywAsyncRpcCommon::FindResultFile(results, kTaskPropertiesName, __PRETTY_FUNCTION__);
            if (found != results.end()) {
                const auto data = found->GetEntry()->GetData();
                YW_LOG_VERBOSE << "TaskProperties file [" << data->GetName() << "]";
                if (!ywAsyncRpcCommon::DataToPropertyMap(data, message)) {
                    YW_LOG_ERROR << "failed to parse TaskProperties file [" << data->GetName()
                                 << "]";
                } else {
                    message.FilesFromMessage();
                }
            }
            const utf_string type = message.GetMessageType();
            // The agent's liveness ping, every few minutes, and everything
            // that answers it: logged at verbose, so that an idle plug-in
            // writes nothing at info.
            const bool routine = boost::algorithm::iequals(type, kRoutinePingType);
            if (routine) SetRoutine(true);
            const ywCore::RoutineLogScope quiet(routine);
            YW_LOG_INFO << message.ToString(false);
            if (IsLocalOnlyType(type)) {
                refusal = "message type [" + type + "] is not accepted from the agent";
                YW_LOG_ERROR << refusal;
            } else {
                const MessageHandOver handOver(message);
                TaskExecuter::instance()->OnMessageReceived(message);
                if (!IsCancelled()) {
                    YW_LOG_VERBOSE << "sending complete to device ID [" << m_deviceId
                                   << "], task ID [" << m_taskId << "]";
                    m_taskManager->SendTaskResultProperties(
                        m_deviceId, m_taskId, ywAsyncRpcCommon::CPropertyMap(), true, "endtask",
                        ywAsyncRpcCommon::CPropertyMap());
                }
            }
        }
    }
    YW_GUARD_CATCH(guard)
    if (IsCancelled()) return;
    if (!refusal.empty() && guard.size() == 0) {
        m_taskManager->SendTaskError(m_deviceId, m_taskId, kExecuteContext, refusal,
                                     kNotAcceptedCode, true, ywAsyncRpcCommon::kInfraErrorName);
    } else if (guard.GetErrorCode(0) != 0) {
        m_taskManager->SendTaskError(m_deviceId, m_taskId, kExecuteContext, guard.GetErrorText(),
                                     guard.GetErrorCode(0), true,
                                     ywAsyncRpcCommon::kInfraErrorName);
    }
}

utf_string PropertyMapToJson(const ywAsyncRpcCommon::CPropertyMap& map, bool unquote) {
    // The map's keys differ without regard to case, so every entry is a
    // member of its own.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& entry : map) {
        writer.Key(entry.first.data(), static_cast<rapidjson::SizeType>(entry.first.size()));
        rapidjson::Type type = rapidjson::kStringType;
        const auto size = static_cast<rapidjson::SizeType>(entry.second.size());
        if (unquote && UnquotedType(entry.second, type)) {
            writer.RawValue(entry.second.data(), size, type);
        } else {
            writer.String(entry.second.data(), size);
        }
    }
    writer.EndObject();
    return utf_string(buffer.GetString(), buffer.GetSize());
}

}  // namespace ZorvikAgentPluginClientImpl
