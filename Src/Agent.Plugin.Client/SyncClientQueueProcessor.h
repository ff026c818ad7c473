#pragma once
// The plug-in's client queue processor: every task between the plug-in and
// the agent travels through it, in both directions. One per process, made
// on first use and running from then on.
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "core/base/singleton.h"

namespace ZorvikAgentPluginClientImpl {

class SyncClientQueueProcessor : public ywAsyncRpcCommon::ClientQueueProcessorImpl,
                                 public ywCore::singleton<SyncClientQueueProcessor> {
public:
    static constexpr const char* kName = "SyncClientQP";

    // Stops the processor thread before the object's parts go.
    ~SyncClientQueueProcessor() override;

    // Tests only: ends the process's instance; the next use makes a new one.
    static void ResetForTests() { destroy(); }

protected:
    // "SyncClientQP", started at once.
    SyncClientQueueProcessor();
    friend class ywCore::singleton<SyncClientQueueProcessor>;
};

}  // namespace ZorvikAgentPluginClientImpl
