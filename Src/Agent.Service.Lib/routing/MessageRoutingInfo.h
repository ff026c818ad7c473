#pragma once
// Where a message goes: the route to a peer behind one of the agent's task
// managers, and the test that tells the server's device IDs from the others.
#include <cstddef>

#include "core/base/types.h"

namespace ywAsyncRpcCommon {
class TaskManager;
}

// One route to a peer that a task manager's queue processor reaches. Valid
// exactly when it has a task manager.
struct MessageRoutingInfo_t {
    MessageRoutingInfo_t() = default;
    // Logs the route at verbose level.
    MessageRoutingInfo_t(ywAsyncRpcCommon::TaskManager* taskManager, bool pollBased,
                         const utf_string& deviceID, const utf_string& serverHandler);

    // Throws w32_exception 22 "invalid routing information" without a task
    // manager.
    void EnsureValid() const;
    // Messages waiting in the send queue of deviceID.
    std::size_t QueueSize() const;
    // Whether the queue processor's client cache holds deviceID.
    bool IsConnected() const;
    // The queue processor's client-cache time-out in seconds.
    double ClientCacheTimeout() const;

    ywAsyncRpcCommon::TaskManager* taskManager = nullptr;
    bool pollBased = false;
    utf_string deviceID;
    utf_string serverHandler;
};

// Whether the device ID is one of the server's (suffix ".ZUR" or ".AMSF",
// without regard to case).
bool IsServerDeviceId(const utf_string& deviceId);
