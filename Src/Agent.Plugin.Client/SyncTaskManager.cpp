#include "Agent.Plugin.Client/SyncTaskManager.h"

namespace ZorvikAgentPluginClientImpl {

SyncTaskManager::SyncTaskManager(ywAsyncRpcCommon::QueueProcessor* queueProcessor,
                                 ywCore::ICommandScheduler* scheduler)
    : TaskManager(queueProcessor, scheduler) {
    SyncTaskManager::RegisterTaskHandlers();
}

SyncTaskManager::~SyncTaskManager() {
    DetachEvents();
}

void SyncTaskManager::RegisterTaskHandlers() {
    RegisterDefaultHandlers();
}

}  // namespace ZorvikAgentPluginClientImpl
