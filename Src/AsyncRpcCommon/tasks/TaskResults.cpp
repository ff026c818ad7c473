// Result and error data of tasks: building and sending them, reading them
// back into property maps and judging whether they report an error.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <string>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/base/ControlCharacters.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

// Entries of an error map shown in a log line.
constexpr std::size_t kPrintedErrorKeys = 20;

IDataExchange_ptr_t DataOf(const SessionResult_t& result) {
    const SessionEntry_ptr_t entry = result.GetEntry();
    return entry ? entry->GetData() : nullptr;
}

}  // namespace

void TaskManager::AddResultProperties(const IDataExchange_ptr_t& data, const utf_string& taskId,
                                      bool completed) {
    YW_LOG_VERBOSE << "task ID [" << taskId << "], Completed [" << completed << "]";
    CPropertyMap& properties = data->GetProperties();
    if (!taskId.empty()) properties.Set(kTaskIdProperty, taskId);
    if (completed) properties.Set(kTaskCompletedProperty, "1");
}

utf_string TaskManager::SendTaskResult(const utf_string& deviceId, const utf_string& taskId,
                                       const IDataExchange_ptr_t& data, bool completed) {
    AddResultProperties(data, taskId, completed);
    const utf_string dataId = m_queueProcessor->Send(deviceId, data);
    YW_LOG_VERBOSE << "taskID [" << taskId << "], deviceID [" << deviceId
                   << "], Submitted Result Data [" << dataId << "], Length [" << data->Length()
                   << "], In memory [" << data->IsInMemory() << "], Completed [" << completed
                   << "]";
    return dataId;
}

IDataExchange_ptr_t TaskManager::CreateData(const utf_string&, const CPropertyMap& content,
                                            const utf_string& dataName,
                                            const CPropertyMap& dataProperties) {
    const IDataCreator_ptr_t creator = m_queueProcessor->GetDataCreator();
    const IDataExchange_ptr_t data =
        PropertyMapToData(*creator, content, true, dataName, dataProperties, false);
    data->GetProperties().Set(kTaskDataTypeProperty, kTaskDataTypeXml);
    return data;
}

utf_string TaskManager::SendTaskResultProperties(const utf_string& deviceId,
                                                 const utf_string& taskId,
                                                 const CPropertyMap& content, bool completed,
                                                 const utf_string& dataName,
                                                 const CPropertyMap& dataProperties) {
    return SendTaskResult(deviceId, taskId, CreateData(deviceId, content, dataName, dataProperties),
                          completed);
}

CPropertyMap TaskManager::BuildXmlError(const utf_string& errorContext, const utf_string& message,
                                        DWORD errorCode) {
    YW_LOG_VERBOSE << "Error Context [" << errorContext << "], Message [" << message
                   << "], Error Code [" << errorCode << "]";
    CPropertyMap map;
    // The text may come from a peer or the system: XML cannot carry its
    // control characters.
    map.Set(kTaskErrorKey,
            message.empty() ? utf_string(".") : ywCore::ReplaceControlCharacters(message));
    map.Set(kTaskErrorCodeKey, std::to_string(errorCode));
    const auto now = boost::posix_time::microsec_clock::universal_time();
    map.Set(kTaskErrorTimeUtcKey, TimeToString(now));
    map.Set(kTaskErrorTimeKey, LocalTimeToString(now));
    if (!errorContext.empty()) map.Set(kTaskErrorContextKey, errorContext);
    return map;
}

IDataExchange_ptr_t TaskManager::BuildTaskError(const utf_string& deviceId,
                                                const utf_string& errorContext,
                                                const utf_string& message, DWORD errorCode,
                                                const utf_string& dataName) {
    YW_LOG_VERBOSE << "deviceID [" << deviceId << "], Error Context [" << errorContext
                   << "], Message [" << message << "], Error Code [" << errorCode << "], name ["
                   << dataName << "]";
    const CPropertyMap properties{{kTaskDataErrorProperty, "1"}};
    return CreateData(deviceId, BuildXmlError(errorContext, message, errorCode), dataName,
                      properties);
}

utf_string TaskManager::SendTaskError(const utf_string& deviceId, const utf_string& taskId,
                                      const utf_string& errorContext, const utf_string& message,
                                      DWORD errorCode, bool completed, const utf_string& dataName) {
    YW_LOG_VERBOSE << "taskID [" << taskId << "], deviceID [" << deviceId << "], Task Completed ["
                   << completed << "], name [" << dataName << "], Submitting Error Context ["
                   << errorContext << "], Message [" << message << "], Error Code [" << errorCode
                   << "]";
    return SendTaskResult(deviceId, taskId,
                          BuildTaskError(deviceId, errorContext, message, errorCode, dataName),
                          completed);
}

bool TaskManager::IsTaskDataError(const IDataExchange_ptr_t& data) {
    return data && data->GetProperties().Has(kTaskDataErrorProperty);
}

bool TaskManager::IsTaskResultError(const SessionResult_t& result) {
    return result.IsSuccess(true) && IsTaskDataError(DataOf(result));
}

bool TaskManager::AsXmlDataFile(const IDataExchange_ptr_t& data, CPropertyMap& map, bool quiet) {
    if (!data) {
        if (!quiet) YW_LOG_ERROR << "failed, data is missing (NULL)";
        return false;
    }
    const utf_string type = data->GetProperties().GetValue(kTaskDataTypeProperty);
    if (!zv::string::iequal(type, kTaskDataTypeXml)) {
        if (!quiet) {
            YW_LOG_ERROR << "failed, data type [" << type << "] is not [" << kTaskDataTypeXml
                         << "]";
        }
        return false;
    }
    if (!DataToPropertyMap(data, map)) {
        YW_LOG_ERROR << "failed to parse data";
        return false;
    }
    YW_LOG_VERBOSE << "successfully parsed data. Data map size [" << map.size() << "]";
    return true;
}

bool TaskManager::AsXmlResult(const SessionResult_t& result, CPropertyMap& map, bool quiet) {
    if (!result.IsSuccess(true)) {
        YW_LOG_ERROR << "result error [" << result.GetErrorCode() << "], message ["
                     << result.GetErrorMessage()
                     << "], failed to process result: " << result.ToString();
        return false;
    }
    if (!AsXmlDataFile(DataOf(result), map, quiet)) {
        if (!quiet) YW_LOG_ERROR << "failed to parse result: " << result.ToString();
        return false;
    }
    YW_LOG_VERBOSE << "successfully parsed result: " << result.ToString();
    return true;
}

DWORD TaskManager::GetTaskErrorCode(const CPropertyMap& map) {
    utf_string text;
    if (!map.Get(kTaskErrorCodeKey, text)) return 0;
    se_exception_initializer guard;
    try {
        return boost::lexical_cast<std::uint64_t>(text);
    }
    YW_GUARD_CATCH(guard)
    return guard.GetErrorCode(0);
}

bool TaskManager::ProcessResultImpl(const SessionResult_t& result, CPropertyMap& map) {
    bool passed = true;
    if (result.GetErrorCode() != 0 || !result.GetEntry()) {
        passed = false;
    } else if (IsTaskDataError(DataOf(result))) {
        CPropertyMap error;
        if (!AsXmlResult(result, error, true)) {
            // Error data that cannot be read is still error data: it must
            // not pass as a success.
            map = BuildXmlError("TaskManager::ProcessResultImpl", "error data could not be read",
                                ZV_EINVAL);
            passed = false;
        } else if (GetTaskErrorCode(error) != 0) {
            YW_LOG_WARN << "error: "
                        << PrintPropertyMap(error, utf_string(), utf_string(),
                                            SecretPropertyFilter(error), kPrintedErrorKeys);
            map.swap(error);
            passed = false;
        }
    }
    YW_LOG(passed ? ywCore::logger::info : ywCore::logger::warning)
        << "returns [" << passed << "], Sent Result Data: " << result.ToString();
    return passed;
}

bool TaskManager::ProcessResults(const SessionResults_t& results) {
    bool passed = true;
    for (const auto& result : results) {
        CPropertyMap map;
        if (!ProcessResultImpl(result, map)) passed = false;
    }
    YW_LOG(passed ? ywCore::logger::info : ywCore::logger::warning) << "returns [" << passed << "]";
    return passed;
}

bool TaskManager::ProcessResultAsPropertyMapImpl(const SessionResult_t& result, CPropertyMap& map) {
    if (!result.IsSuccess(true)) {
        YW_LOG_WARN << "Invalid stream, error code [" << result.GetErrorCode() << "], returns ["
                    << false << "]";
        return false;
    }
    const utf_string name = DataOf(result)->GetName();
    if (!AsXmlResult(result, map, false)) {
        YW_LOG_WARN << "not a valid XML file [" << name << "], returns [" << false << "]";
        return false;
    }
    const DWORD code = GetTaskErrorCode(map);
    const bool passed = code == 0;
    YW_LOG(passed ? ywCore::logger::info : ywCore::logger::warning)
        << "received XML file [" << name << "], error code [" << code << "], returns [" << passed
        << "]";
    return passed;
}

}  // namespace ywAsyncRpcCommon
