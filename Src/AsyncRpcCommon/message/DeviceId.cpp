#include "AsyncRpcCommon/message/DeviceId.h"

#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

bool EndsWith(const utf_string& text, const utf_string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

utf_string GetDeviceIDSuffix(const utf_string& deviceId) {
    const auto dot = deviceId.find('.');
    utf_string suffix = dot == utf_string::npos ? utf_string() : deviceId.substr(dot);
    YW_LOG_VERBOSE << "suffixDeviceID [" << deviceId << "] : returns suffix [" << suffix << "]";
    return suffix;
}

bool HasSuffixDeviceID(const utf_string& deviceId, const utf_string& suffix) {
    const bool has =
        suffix.empty() ? deviceId.find('.') != utf_string::npos : EndsWith(deviceId, suffix);
    YW_LOG_VERBOSE << "suffixDeviceID [" << deviceId << "], suffix [" << suffix << "] returns ["
                   << (has ? 1 : 0) << "]";
    return has;
}

std::pair<utf_string, bool> GetNoSuffixDeviceID(const utf_string& deviceId) {
    const auto dot = deviceId.find('.');
    std::pair<utf_string, bool> result = dot == utf_string::npos
                                             ? std::make_pair(deviceId, false)
                                             : std::make_pair(deviceId.substr(0, dot), true);
    YW_LOG_VERBOSE << "suffixDeviceID [" << deviceId << "] : returns deviceID [" << result.first
                   << "], rc [" << (result.second ? 1 : 0) << "]";
    return result;
}

std::pair<utf_string, bool> GetNoSuffixDeviceID(const utf_string& deviceId,
                                                const utf_string& suffix) {
    std::pair<utf_string, bool> result =
        EndsWith(deviceId, suffix)
            ? std::make_pair(deviceId.substr(0, deviceId.size() - suffix.size()), true)
            : std::make_pair(deviceId, false);
    YW_LOG_VERBOSE << "suffixDeviceID [" << deviceId << "], suffix [" << suffix
                   << "] : returns deviceID [" << result.first << "], rc ["
                   << (result.second ? 1 : 0) << "]";
    return result;
}

utf_string GetDefaultConnectDeviceID(const utf_string& baseId, const utf_string& suffix) {
    utf_string result;
    if (EndsWith(baseId, suffix)) {
        result = baseId;
    } else {
        utf_string base = baseId;
        if (!base.empty() && base.front() == '{') {
            base.erase(0, 1);
            if (!base.empty() && base.back() == '}') base.pop_back();
        }
        result = base + suffix;
    }
    YW_LOG_VERBOSE << "uuid [" << baseId << "], suffix [" << suffix << "] : returns deviceID ["
                   << result << "], rc [" << result << "]";
    return result;
}

utf_string GetAmsDeviceID(const utf_string& baseId) {
    return GetDefaultConnectDeviceID(baseId, kAmsDeviceSuffix);
}

utf_string GetAmsFilesDeviceID(const utf_string& baseId) {
    return GetDefaultConnectDeviceID(baseId, kAmsFilesDeviceSuffix);
}

utf_string GetAgentDeviceID(const utf_string& baseId) {
    return GetDefaultConnectDeviceID(baseId, kAgentDeviceSuffix);
}

utf_string GetAgentFilesDeviceID(const utf_string& baseId) {
    return GetDefaultConnectDeviceID(baseId, kAgentFilesDeviceSuffix);
}

utf_string GetWorkerProcessDeviceID(const utf_string& baseId) {
    return GetDefaultConnectDeviceID(baseId, kWorkerProcessDeviceSuffix);
}

}  // namespace ywAsyncRpcCommon
