#pragma once
// The callbacks of send tasks: the base that holds the task manager, the
// target and the two manual-reset events the sender waits on
// (sent-completed, task-completed), and the plain and ping callbacks.
#include <atomic>
#include <cstdint>
#include <list>

#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "AsyncRpcCommon/tasks/ISendTaskCallback.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

class TaskManager;
class SendTaskData;
class CPropertyMap;

// Stores the three values and makes both events not signalled. The task
// manager pointer is not owned and must outlive the callback.
class SendTaskCallbackBase : public ISendTaskCallback {
public:
    SendTaskCallbackBase(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                         const utf_string& targetHandler);
    ~SendTaskCallbackBase() override = default;

    SendTaskCallbackBase(const SendTaskCallbackBase&) = delete;
    SendTaskCallbackBase& operator=(const SendTaskCallbackBase&) = delete;

    // Throws w32_exception 1781 when the pointer is null.
    ywAsyncRpcCommon::TaskManager* TaskManager() override;
    utf_string GetDeviceId() override { return m_deviceId; }
    utf_string GetTargetHandler() override { return m_targetHandler; }
    // Warn about a failed send; false.
    bool OnSent(SendTaskData& data, const utf_string& deviceId,
                const SessionResult_t& result) override;
    // Warn about a failed result; false.
    bool OnReceived(SendTaskData& data, const utf_string& deviceId, const SessionResult_t& result,
                    bool taskCompleted) override;
    ywCore::event_handle_t GetSentCompletedEvent() override { return m_sentCompleted.GetHandle(); }
    ywCore::event_handle_t GetTaskCompletedEvent() override { return m_taskCompleted.GetHandle(); }
    void OnTaskRemoved(SendTaskData&) override {}

protected:
    ywAsyncRpcCommon::TaskManager* const m_taskManager;
    const utf_string m_deviceId;
    const utf_string m_targetHandler;
    ywCore::manualresetevent m_sentCompleted;
    ywCore::manualresetevent m_taskCompleted;
};

// The callback of plain send tasks: logs what happens, remembers the last
// send error and never takes a result, so every result is stored in the
// task for the sender to collect.
class SimpleCallbackBase : public SendTaskCallbackBase {
public:
    SimpleCallbackBase(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                       const utf_string& targetHandler);
    ~SimpleCallbackBase() override = default;

    // Records the error code of a failed send; true.
    bool OnSent(SendTaskData& data, const utf_string& deviceId,
                const SessionResult_t& result) override;
    // Logs the result (secret values of a result map censored); false.
    // Throws w32_exception 1781 for a result without error code when there
    // is no task manager.
    bool OnReceived(SendTaskData& data, const utf_string& deviceId, const SessionResult_t& result,
                    bool taskCompleted) override;

    // The error code of the most recent failed send; 0 when none failed.
    std::int64_t GetLastErrorCode() const noexcept { return m_lastSendError.load(); }

private:
    std::atomic<std::int64_t> m_lastSendError{0};
};

// A SimpleCallbackBase addressed to the built-in ping handler.
class PingCallback : public SimpleCallbackBase {
public:
    PingCallback(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId);
};

// The texts under prefix, prefix + "1", prefix + "2", ... in list order,
// each replacing a present value; other keys stay.
void AddResultsToPropertyMap(CPropertyMap& map, const utf_string& prefix,
                             const std::list<utf_string>& texts);

}  // namespace ywAsyncRpcCommon
