#pragma once
// Stand-in, replaced when the server clients and connections are built:
// the work that asks the server of a device ID to register the agent
// through a task manager only logs that it ran.
#include <functional>
#include <memory>

#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/base/types.h"
#include "core/threading/threadwork.h"

class ReqAmsRegistrationCallback {
public:
    ReqAmsRegistrationCallback(ywAsyncRpcCommon::TaskManager& taskManager, utf_string amsDeviceId)
        : m_taskManager(taskManager), m_amsDeviceId(std::move(amsDeviceId)) {}
    const utf_string& AmsDeviceId() const { return m_amsDeviceId; }
    ywAsyncRpcCommon::TaskManager& GetTaskManager() { return m_taskManager; }

private:
    ywAsyncRpcCommon::TaskManager& m_taskManager;
    const utf_string m_amsDeviceId;
};

class ReqAmsRegistrationWork : public ywCore::threadwork {
public:
    explicit ReqAmsRegistrationWork(std::shared_ptr<ReqAmsRegistrationCallback> callback)
        : threadwork("ReqAmsRegistrationWork"), m_callback(std::move(callback)) {}
    void execute() override;

private:
    std::shared_ptr<ReqAmsRegistrationCallback> m_callback;
};
