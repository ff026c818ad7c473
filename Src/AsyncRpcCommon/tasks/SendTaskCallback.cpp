#include "AsyncRpcCommon/tasks/SendTaskCallback.h"

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

constexpr std::size_t kMaxPrintedResultKeys = 20;

const char* Flag(bool value) {
    return value ? "1" : "0";
}

}  // namespace

SendTaskCallbackBase::SendTaskCallbackBase(ywAsyncRpcCommon::TaskManager* taskManager,
                                           const utf_string& deviceId,
                                           const utf_string& targetHandler)
    : m_taskManager(taskManager), m_deviceId(deviceId), m_targetHandler(targetHandler) {}

ywAsyncRpcCommon::TaskManager* SendTaskCallbackBase::TaskManager() {
    if (m_taskManager == nullptr) {
        throw w32_exception(
            "SendTaskCallbackBase::TaskManager() - Error: TaskManager pointer is NULL.", 1781);
    }
    return m_taskManager;
}

bool SendTaskCallbackBase::OnSent(SendTaskData&, const utf_string& deviceId,
                                  const SessionResult_t& result) {
    if (result.GetErrorCode() != 0) {
        YW_LOG_WARN << "device ID [" << deviceId << "] failed to send data for task handler ["
                    << m_targetHandler << "], result: " << result.ToString();
    }
    return false;
}

bool SendTaskCallbackBase::OnReceived(SendTaskData&, const utf_string& deviceId,
                                      const SessionResult_t& result, bool taskCompleted) {
    if (result.GetErrorCode() != 0) {
        YW_LOG_WARN << "device ID [" << deviceId << "] failed to send data for task handler ["
                    << m_targetHandler << "], task completed [" << Flag(taskCompleted)
                    << "], result: " << result.ToString();
    }
    return false;
}

SimpleCallbackBase::SimpleCallbackBase(ywAsyncRpcCommon::TaskManager* taskManager,
                                       const utf_string& deviceId, const utf_string& targetHandler)
    : SendTaskCallbackBase(taskManager, deviceId, targetHandler) {}

bool SimpleCallbackBase::OnSent(SendTaskData&, const utf_string& deviceId,
                                const SessionResult_t& result) {
    const std::int64_t code = result.GetErrorCode();
    if (code == 0) return true;
    m_lastSendError.exchange(code);
    YW_LOG_WARN << "device ID [" << deviceId << "] failed to send data for task handler ["
                << m_targetHandler << "], error code [" << code
                << "], result: " << result.ToString();
    return true;
}

bool SimpleCallbackBase::OnReceived(SendTaskData&, const utf_string& deviceId,
                                    const SessionResult_t& result, bool taskCompleted) {
    const std::int64_t code = result.GetErrorCode();
    if (code != 0) {
        YW_LOG_WARN << "device ID [" << deviceId << "] failed to send data for task handler ["
                    << m_targetHandler << "], task completed [" << Flag(taskCompleted)
                    << "], error code [" << code << "], result: " << result.ToString();
        return false;
    }
    TaskManager();  // throws without a task manager
    if (!ywAsyncRpcCommon::TaskManager::IsTaskResultError(result)) {
        YW_LOG_VERBOSE << "device ID [" << deviceId << "] received data for task handler ["
                       << m_targetHandler << "], task completed [" << Flag(taskCompleted)
                       << "], result: " << result.ToString();
        return false;
    }
    CPropertyMap map;
    if (!ywAsyncRpcCommon::TaskManager::AsXmlResult(result, map, true)) return false;
    const utf_string errorText = map.GetValue("taskError_tm_");
    if (!errorText.empty()) {
        if (ywCore::logger::instance()->is_level_enabled(ywCore::logger::verbose)) {
            const utf_string errorCode = map.GetValue("taskErrorCode_tm_");
            YW_LOG(errorCode == "0" ? ywCore::logger::verbose : ywCore::logger::warning)
                << "device ID [" << deviceId << "] received error for task handler ["
                << m_targetHandler << "], task completed [" << Flag(taskCompleted)
                << "], error code [" << errorCode << "], error message [" << errorText
                << "], result: " << result.ToString();
        }
    } else {
        YW_LOG_VERBOSE << "device ID [" << deviceId << "] received XML data for task handler ["
                       << m_targetHandler << "], task completed [" << Flag(taskCompleted)
                       << "], result: " << result.ToString() << "\n"
                       << PrintPropertyMap(map, m_targetHandler, "\r\n", SecretPropertyFilter(map),
                                           kMaxPrintedResultKeys);
    }
    return false;
}

PingCallback::PingCallback(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId)
    : SimpleCallbackBase(taskManager, deviceId, "Ping_tm_") {}

void AddResultsToPropertyMap(CPropertyMap& map, const utf_string& prefix,
                             const std::list<utf_string>& texts) {
    std::size_t index = 0;
    for (const auto& text : texts) {
        map.Set(index == 0 ? prefix : prefix + std::to_string(index), text);
        ++index;
    }
}

}  // namespace ywAsyncRpcCommon
