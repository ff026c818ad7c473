#include "Agent.Service.Lib/routing/MessageRoutingInfo.h"

#include "AsyncRpcCommon/message/DeviceId.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"

namespace {

int Flag(bool value) {
    return value ? 1 : 0;
}

}  // namespace

MessageRoutingInfo_t::MessageRoutingInfo_t(ywAsyncRpcCommon::TaskManager* manager, bool poll,
                                           const utf_string& device, const utf_string& handler)
    : taskManager(manager), pollBased(poll), deviceID(device), serverHandler(handler) {
    YW_LOG_VERBOSE << "deviceID [" << deviceID << "], pollBased [" << Flag(pollBased)
                   << "], serverHandler [" << serverHandler << "]";
}

void MessageRoutingInfo_t::EnsureValid() const {
    if (taskManager != nullptr) return;
    YW_LOG_WARN << "invalid routing information";
    throw w32_exception("invalid routing information", 22);
}

std::size_t MessageRoutingInfo_t::QueueSize() const {
    EnsureValid();
    return taskManager->GetQueueProcessor()->GetSendQueueSize(deviceID);
}

bool MessageRoutingInfo_t::IsConnected() const {
    EnsureValid();
    return taskManager->GetQueueProcessor()->IsClientConnected(deviceID);
}

double MessageRoutingInfo_t::ClientCacheTimeout() const {
    EnsureValid();
    return taskManager->GetQueueProcessor()->GetClientCacheTimeout();
}

bool IsServerDeviceId(const utf_string& deviceId) {
    const utf_string suffix = ywAsyncRpcCommon::GetDeviceIDSuffix(deviceId);
    return zv::string::iequal(suffix, ywAsyncRpcCommon::kAmsDeviceSuffix) ||
           zv::string::iequal(suffix, ywAsyncRpcCommon::kAmsFilesDeviceSuffix);
}
