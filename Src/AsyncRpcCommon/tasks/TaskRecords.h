#pragma once
// The records of the two task tables: a send task holds its send-task
// state, a received task its received-task state. Both are session records,
// shared: a holder keeps a record alive after it has left its table.
#include <atomic>
#include <memory>

#include "AsyncRpcCommon/sessions/EasySessionMgr.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskData.h"
#include "AsyncRpcCommon/tasks/SendTaskData.h"

namespace ywAsyncRpcCommon {

class TaskManager;

class SendTask_t : public EasySessionDataBase {
public:
    explicit SendTask_t(const ISendTaskCallback_ptr_t& callback) : m_data(callback) {}

    const SendTaskData& GetData() const { return m_data; }
    SendTaskData& GetData() { return m_data; }

    // True for the one caller that ends the task locally; every later one,
    // from any thread, leaves it to that caller.
    bool BeginEnding() { return !m_ending.exchange(true); }

private:
    SendTaskData m_data;
    std::atomic<bool> m_ending{false};
};

class ReceivedTask_t : public EasySessionDataBase {
public:
    ReceivedTask_t(TaskManager* owner, const utf_string& deviceId,
                   const utf_string& taskHandlerName)
        : m_data(owner, deviceId, taskHandlerName) {}

    const ReceivedTaskData& GetData() const { return m_data; }
    ReceivedTaskData& GetData() { return m_data; }

private:
    ReceivedTaskData m_data;
};

}  // namespace ywAsyncRpcCommon
