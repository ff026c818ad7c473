#pragma once
// The agent's two task managers. Each fills the task library's handler
// table with the agent's handler names and adds four hooks: completed
// exchanges with the server are counted, and a server connecting or
// disconnecting is told to the agent state.
//
// AsyncTaskManager runs over the agent's client connection, whose peers are
// servers only. SyncTaskManager runs over the synchronous server queue
// processor: plug-ins and, in server-initiated mode, the server's calls; only
// server devices (".ZUR", ".AMSF") are counted or reported there.
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/base/types.h"

class AsyncTaskManager : public ywAsyncRpcCommon::TaskManager {
public:
    AsyncTaskManager(ywAsyncRpcCommon::QueueProcessor* processor,
                     ywCore::ICommandScheduler* scheduler);
    ~AsyncTaskManager() override;

    // "Ping_tm_", "Command_tm_", "ah_AMS2AgentHandler", "ah_RegisterTask".
    void RegisterTaskHandlers() override;

    // Every completed session counts, whatever its status.
    void OnSendComplete(ywAsyncRpcCommon::QueueProcessor& processor, const utf_string& deviceId,
                        const ywAsyncRpcCommon::SessionResult_t& result) override;
    void OnReceiveComplete(ywAsyncRpcCommon::QueueProcessor& processor, const utf_string& deviceId,
                           const ywAsyncRpcCommon::SessionResult_t& result) override;
    void OnClientDisconnect(ywAsyncRpcCommon::QueueProcessor& processor, const utf_string& deviceId,
                            const ywAsyncRpcCommon::ClientInfo_t& info) override;
    void OnClientConnect(ywAsyncRpcCommon::QueueProcessor& processor, const utf_string& deviceId,
                         const ywAsyncRpcCommon::ClientInfo_t& info) override;
};

class SyncTaskManager : public ywAsyncRpcCommon::TaskManager {
public:
    SyncTaskManager(ywAsyncRpcCommon::QueueProcessor* processor,
                    ywCore::ICommandScheduler* scheduler);
    ~SyncTaskManager() override;

    // As AsyncTaskManager's, and "ah_Plugin2AgentHandler" before
    // "ah_AMS2AgentHandler".
    void RegisterTaskHandlers() override;

    // Only exchanges with server devices count.
    void OnSendComplete(ywAsyncRpcCommon::QueueProcessor& processor, const utf_string& deviceId,
                        const ywAsyncRpcCommon::SessionResult_t& result) override;
    void OnReceiveComplete(ywAsyncRpcCommon::QueueProcessor& processor, const utf_string& deviceId,
                           const ywAsyncRpcCommon::SessionResult_t& result) override;
    void OnClientDisconnect(ywAsyncRpcCommon::QueueProcessor& processor, const utf_string& deviceId,
                            const ywAsyncRpcCommon::ClientInfo_t& info) override;
    void OnClientConnect(ywAsyncRpcCommon::QueueProcessor& processor, const utf_string& deviceId,
                         const ywAsyncRpcCommon::ClientInfo_t& info) override;
};
