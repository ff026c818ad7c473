#pragma once
// The plug-in's task manager: the task engine over the plug-in's client
// queue processor with the library's built-in handlers ("Ping_tm_",
// "Command_tm_").
#include "AsyncRpcCommon/tasks/TaskManager.h"

namespace ywCore {
class ICommandScheduler;
}  // namespace ywCore

namespace ZorvikAgentPluginClientImpl {

class SyncTaskManager : public ywAsyncRpcCommon::TaskManager {
public:
    // Neither pointer is owned; registers the handlers.
    SyncTaskManager(ywAsyncRpcCommon::QueueProcessor* queueProcessor,
                    ywCore::ICommandScheduler* scheduler);
    // Cuts the task manager off its events before its parts go.
    ~SyncTaskManager() override;

    void RegisterTaskHandlers() override;
};

}  // namespace ZorvikAgentPluginClientImpl
