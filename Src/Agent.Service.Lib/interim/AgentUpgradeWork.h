#pragma once
// Stand-in, replaced when the agent's own task handlers are built: the
// self-upgrade work keeps what it was made with and, when run, logs that the
// upgrade is not built yet. The real work waits until the answered task is
// complete and then upgrades the agent from the file.
#include "AsyncRpcCommon/data/FileHolder.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/base/types.h"
#include "core/threading/threadwork.h"

class AgentUpgradeWork : public ywCore::threadwork {
public:
    AgentUpgradeWork(ywAsyncRpcCommon::IFileHolder_ptr_t file,
                     ywAsyncRpcCommon::ReceivedTask_ptr_t task, const utf_string& deviceId,
                     const utf_string& taskId);
    void execute() override;

    const ywAsyncRpcCommon::IFileHolder_ptr_t& GetFile() const { return m_file; }
    const ywAsyncRpcCommon::ReceivedTask_ptr_t& GetTask() const { return m_task; }
    const utf_string& GetDeviceId() const { return m_deviceId; }
    const utf_string& GetTaskId() const { return m_taskId; }

private:
    ywAsyncRpcCommon::IFileHolder_ptr_t m_file;
    ywAsyncRpcCommon::ReceivedTask_ptr_t m_task;
    const utf_string m_deviceId;
    const utf_string m_taskId;
};
