#pragma once
// The agent's side of the plug-in channel in its test helpers and
// benchmarks: a task manager with the built-in handlers only, and a "ping"
// task from it to one client, waited for.
#include <cstdint>
#include <memory>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/threading/ResetEvents.h"

namespace zvtest {

class AgentSideTaskManager : public ywAsyncRpcCommon::TaskManager {
public:
    explicit AgentSideTaskManager(ywAsyncRpcCommon::QueueProcessor* processor)
        : TaskManager(processor, nullptr) {
        AgentSideTaskManager::RegisterTaskHandlers();
    }
    ~AgentSideTaskManager() override { DetachEvents(); }
    void RegisterTaskHandlers() override { RegisterDefaultHandlers(); }
};

// The task's error code once it completed within waitMs; -1 when it did not.
inline std::int64_t PingTask(ywAsyncRpcCommon::TaskManager& manager, const utf_string& clientId,
                             DWORD waitMs) {
    auto callback = std::make_shared<ywAsyncRpcCommon::PingCallback>(&manager, clientId);
    const auto task = manager.CreateSendTask(callback);
    const utf_string taskId = task->GetData().GetTaskId();
    manager.Send(taskId,
                 ywAsyncRpcCommon::PropertyMapToData(ywAsyncRpcCommon::CPropertyMap(), true, "ping",
                                                     ywAsyncRpcCommon::CPropertyMap(), false),
                 ywAsyncRpcCommon::TaskManager::rtCreate);
    const DWORD waited = ywCore::WaitForSingleEvent(callback->GetTaskCompletedEvent(), waitMs);
    manager.RemoveSendTask(taskId);
    return waited == 0 ? callback->GetLastErrorCode() : -1;
}

}  // namespace zvtest
