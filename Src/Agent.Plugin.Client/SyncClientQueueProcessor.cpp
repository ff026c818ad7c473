#include "Agent.Plugin.Client/SyncClientQueueProcessor.h"

namespace ZorvikAgentPluginClientImpl {

SyncClientQueueProcessor::SyncClientQueueProcessor() : ClientQueueProcessorImpl(kName) {
    Start();
}

SyncClientQueueProcessor::~SyncClientQueueProcessor() {
    // The thread calls this object's virtual operations; it must be gone
    // before the destruction changes what they are.
    StopProcessorThread(kDestructorStopMs);
}

}  // namespace ZorvikAgentPluginClientImpl
