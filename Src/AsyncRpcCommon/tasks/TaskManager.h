#pragma once
// The task layer over one queue processor. A task is a conversation between
// a send task on the peer that starts it and a received task on the peer
// that serves it, both under one task ID. Every data object of a task
// carries the task's reserved properties ("taskID_tm_", "taskHandler_tm_",
// ...) in its own property map; the task manager writes them when it sends
// and reads them when the queue processor reports a finished transfer, and
// so routes request data to the handler registered under the requested name
// and results back to the send task that asked for them.
//
// Each user derives from TaskManager and registers its handler factories in
// its constructor (RegisterTaskHandlers, starting with
// RegisterDefaultHandlers). The handler map is filled only then and read
// without a lock afterwards; each task table has its own lock.
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "AsyncRpcCommon/data/DataExchange.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "AsyncRpcCommon/sessions/EasySessionMgr.h"
#include "core/base/types.h"
#include "core/text/lessiPred.h"
#include "core/threading/EasyThread.h"

namespace ywCore {
class ICommandScheduler;
}  // namespace ywCore

namespace ywAsyncRpcCommon {

class QueueProcessor;
struct ClientInfo_t;
class SendTask_t;
class ReceivedTask_t;
class ISendTaskCallback;
class IReceivedTaskCallback;
template <class T>
class TQueueProcessorEventProxy;
template <class T>
class DetachableTarget;

using SendTask_ptr_t = std::shared_ptr<SendTask_t>;
using ReceivedTask_ptr_t = std::shared_ptr<ReceivedTask_t>;
using ISendTaskCallback_ptr_t = std::shared_ptr<ISendTaskCallback>;
using IReceivedTaskCallback_ptr_t = std::shared_ptr<IReceivedTaskCallback>;

// Reserved task properties of a data object.
constexpr const utf_char* kTaskIdProperty = "taskID_tm_";
constexpr const utf_char* kTaskHandlerProperty = "taskHandler_tm_";
constexpr const utf_char* kTaskCreateProperty = "taskCreate_tm_";
constexpr const utf_char* kTaskCompletedProperty = "taskCompleted_tm_";
constexpr const utf_char* kTaskDataTypeProperty = "taskDataType_tm_";
constexpr const utf_char* kTaskDataErrorProperty = "taskDataError_tm_";
// The value of "taskDataType_tm_" for a property map stored as XML.
constexpr const utf_char* kTaskDataTypeXml = "xml";
// Entries of the content of error data.
constexpr const utf_char* kTaskErrorKey = "taskError_tm_";
constexpr const utf_char* kTaskErrorCodeKey = "taskErrorCode_tm_";
constexpr const utf_char* kTaskErrorTimeKey = "taskErrorTime_tm_";
constexpr const utf_char* kTaskErrorTimeUtcKey = "taskErrorTimeUTC_tm_";
constexpr const utf_char* kTaskErrorContextKey = "taskErrorContext_tm_";
// The built-in handlers every task manager registers.
constexpr const utf_char* kPingHandlerName = "Ping_tm_";
constexpr const utf_char* kCommandHandlerName = "Command_tm_";
// The command payload: the command name and the task IDs ("tmTaskID",
// then "tmTaskID1", "tmTaskID2", ...).
constexpr const utf_char* kCommandKey = "tmCommand";
constexpr const utf_char* kCommandTaskIdKey = "tmTaskID";
constexpr const utf_char* kCommandCancel = "Cancel";
constexpr const utf_char* kCommandCheckSendTasks = "CheckSendTasks";
constexpr const utf_char* kCommandCheckReceivedTasks = "CheckReceivedTasks";
// The data name of the results that end a task the peer no longer holds.
constexpr const utf_char* kInfraErrorName = "infraError";

class TaskManager {
public:
    // Bits of Start and Stop.
    using StartStopFlag_t = unsigned int;
    enum : StartStopFlag_t {
        ssTasks = 1,           // on stop, cancel all tasks
        ssQueueProcessor = 2,  // start or stop the queue processor
        ssScheduler = 4,       // start or stop the command scheduler
        ssAll = 7,
    };
    // What Send tells the receiving peer about creating the received task;
    // any non-zero value other than rtCreate behaves as rtDoNotCreate.
    using rtCreateFlag_t = unsigned int;
    enum : rtCreateFlag_t {
        rtNotSet = 0,       // no "taskCreate_tm_"
        rtCreate = 1,       // "taskCreate_tm_" = "1"
        rtDoNotCreate = 2,  // "taskCreate_tm_" = "0"
    };
    using TaskIdList_t = EasySessionIdList_t;
    // Device ID (without regard to case) to its task IDs in the order found.
    using DevicesTasks_t = std::map<utf_string, TaskIdList_t, zv::string::lessiPred>;
    using CreateTaskHandlerFunc_t = IReceivedTaskCallback_ptr_t (*)(TaskManager* taskManager,
                                                                    const utf_string& deviceId,
                                                                    const utf_string& taskId);
    // Accepts a device; an empty filter accepts every device.
    using FilterSessionFunc_t = std::function<bool(const utf_string& deviceId)>;
    using counter_t = ywCore::IEasyThread::counter_t;

    static constexpr double kDefaultCleanupInterval = 300.0;
    // The least time Stop gives the scheduler and the queue processor.
    static constexpr DWORD kMinStopMs = 100;

    // Registers the task manager's listener with the queue processor;
    // starts nothing. Neither pointer is owned.
    TaskManager(QueueProcessor* queueProcessor, ywCore::ICommandScheduler* scheduler);

    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // Enters the subclass's handler factories, after RegisterDefaultHandlers.
    // Each subclass constructor calls its own version directly.
    virtual void RegisterTaskHandlers() = 0;
    // Removes the listener from the queue processor (waiting for events in
    // progress); stops nothing, cancels nothing, tells nobody.
    virtual ~TaskManager();

    // ssQueueProcessor starts the queue processor, then ssScheduler the
    // command scheduler.
    virtual void Start(StartStopFlag_t flags);
    // Within the time-out: ssScheduler stops the scheduler, ssQueueProcessor
    // the queue processor (each given at least kMinStopMs), then ssTasks
    // cancels every task.
    virtual void Stop(DWORD timeoutMs, StartStopFlag_t flags);

    // Hooks at the end of the event reactions; empty here.
    virtual void OnSendComplete(QueueProcessor& processor, const utf_string& deviceId,
                                const SessionResult_t& result);
    virtual void OnReceiveComplete(QueueProcessor& processor, const utf_string& deviceId,
                                   const SessionResult_t& result);
    virtual void OnClientDisconnect(QueueProcessor& processor, const utf_string& deviceId,
                                    const ClientInfo_t& info);
    virtual void OnClientConnect(QueueProcessor& processor, const utf_string& deviceId,
                                 const ClientInfo_t& info);

    // The factory registered under exactly this name (case counts), or null.
    virtual CreateTaskHandlerFunc_t GetTaskHandler(const utf_string& handlerName);

    // "Ping_tm_" and "Command_tm_".
    void RegisterDefaultHandlers();

    QueueProcessor* GetQueueProcessor() const { return m_queueProcessor; }
    // Reaches this task manager from objects that may outlive it (the
    // send-task holder of a scheduled task, kept by a command scheduler that
    // its owner destroys last): calls through it stop once DetachEvents or
    // the destructor has begun.
    const std::shared_ptr<DetachableTarget<TaskManager>>& GetLink() const { return m_link; }
    ywCore::ICommandScheduler* GetCommandScheduler() const { return m_scheduler; }

    // --- The sending side and the lookups.

    // A new send task, already in the table under a new lower-case UUID.
    SendTask_ptr_t CreateSendTask(const ISendTaskCallback_ptr_t& callback);
    // Queues the data object for the task's device with the task properties
    // written; returns the data ID. Throws w32_exception 6 when the task ID
    // names no send task.
    utf_string Send(const utf_string& taskId, const IDataExchange_ptr_t& data,
                    rtCreateFlag_t createFlag);
    // Removes the task; tells the peer to cancel a task that did not
    // complete and withdraws its data not yet submitted. The removed record,
    // or empty.
    EasySessionData_ptr_t RemoveSendTask(const utf_string& taskId);
    SendTask_ptr_t GetSendTask(const utf_string& taskId);
    ReceivedTask_ptr_t GetReceivedTask(const utf_string& taskId);
    // Removes the task and marks it canceled; tells nobody.
    EasySessionData_ptr_t RemoveReceivedTask(const utf_string& taskId);
    // Append the IDs of the tasks of exactly this device (case counts);
    // return how many.
    std::size_t FindSendTasks(const utf_string& deviceId, TaskIdList_t& taskIds);
    std::size_t FindReceivedTasks(const utf_string& deviceId, TaskIdList_t& taskIds);
    // Every task of the table, grouped by device.
    void GetSendTasks(DevicesTasks_t& tasks);
    void GetReceivedTasks(DevicesTasks_t& tasks);

    // --- Event dispatch.

    // The receive road: request data to its handler, results to their send
    // task.
    void OnReceiveCompleteImpl(QueueProcessor& processor, const utf_string& deviceId,
                               const SessionResult_t& result);
    // The send road: send status of request data, end of a received task
    // once its completed result has gone out.
    void OnSendCompleteImpl(QueueProcessor& processor, const utf_string& deviceId,
                            const SessionResult_t& result);
    // The received task of that ID, made when absent and creation is
    // allowed; empty when it does not exist and may not be made, or belongs
    // to another device. Mismatches are answered with error results.
    ReceivedTask_ptr_t GetOrCreateReceivedTask(const utf_string& deviceId, const utf_string& taskId,
                                               const utf_string& handlerName, bool create);

    // --- Results and errors.

    // "taskID_tm_" (when the ID is not empty) and "taskCompleted_tm_" = "1"
    // (when completed).
    static void AddResultProperties(const IDataExchange_ptr_t& data, const utf_string& taskId,
                                    bool completed);
    // Adds the result properties and queues the data for the device; the
    // data ID.
    utf_string SendTaskResult(const utf_string& deviceId, const utf_string& taskId,
                              const IDataExchange_ptr_t& data, bool completed);
    // An in-memory data object holding the map's XML ("taskDataType_tm_" =
    // "xml"); no content for an empty map.
    IDataExchange_ptr_t CreateData(const utf_string& deviceId, const CPropertyMap& content,
                                   const utf_string& dataName, const CPropertyMap& dataProperties);
    utf_string SendTaskResultProperties(const utf_string& deviceId, const utf_string& taskId,
                                        const CPropertyMap& content, bool completed,
                                        const utf_string& dataName,
                                        const CPropertyMap& dataProperties);
    // The error map: message ("." for none), code, local and UTC time, and
    // the context when it is not empty.
    static CPropertyMap BuildXmlError(const utf_string& errorContext, const utf_string& message,
                                      DWORD errorCode);
    IDataExchange_ptr_t BuildTaskError(const utf_string& deviceId, const utf_string& errorContext,
                                       const utf_string& message, DWORD errorCode,
                                       const utf_string& dataName);
    utf_string SendTaskError(const utf_string& deviceId, const utf_string& taskId,
                             const utf_string& errorContext, const utf_string& message,
                             DWORD errorCode, bool completed, const utf_string& dataName);
    // The data object carries "taskDataError_tm_" (whatever its value).
    static bool IsTaskDataError(const IDataExchange_ptr_t& data);
    static bool IsTaskResultError(const SessionResult_t& result);
    // Reads an XML data object into the map; quiet keeps most failures out
    // of the log.
    static bool AsXmlDataFile(const IDataExchange_ptr_t& data, CPropertyMap& map, bool quiet);
    static bool AsXmlResult(const SessionResult_t& result, CPropertyMap& map, bool quiet);
    // The map's "taskErrorCode_tm_" as a number; 0 without one, 9 for text
    // that is no number.
    static DWORD GetTaskErrorCode(const CPropertyMap& map);
    // False when the result reports an error; the map then holds the error.
    static bool ProcessResultImpl(const SessionResult_t& result, CPropertyMap& map);
    // True when no result of the list reports an error (true for none).
    static bool ProcessResults(const SessionResults_t& results);
    // Reads the result into the map; true when it carries error code 0.
    static bool ProcessResultAsPropertyMapImpl(const SessionResult_t& result, CPropertyMap& map);

    // --- Cancellation and periodic checks.

    double GetCleanupInterval();
    // Returns the interval it replaced.
    double SetCleanupInterval(double seconds);
    void OnClientConnectImpl(QueueProcessor& processor, const utf_string& deviceId,
                             const ClientInfo_t& info);
    void OnClientDisconnectImpl(QueueProcessor& processor, const utf_string& deviceId,
                                const ClientInfo_t& info);
    // Checks the tasks with the peers once more than the cleanup interval
    // has passed since the last check.
    void OnWakeupImpl(QueueProcessor& processor, DWORD waitResult, counter_t counter);
    // Every connected device the filter accepts: disconnected only
    // (connectionsOnly) or all its tasks and queues ended.
    void CancelTasks(bool connectionsOnly, const FilterSessionFunc_t& filter);
    // Ends everything held for the device: queue sessions, send tasks
    // (completed with an error result), received tasks, its connection.
    void CancelDeviceTasks(const utf_string& deviceId);
    void CancelDeviceSendTasks(const utf_string& deviceId);
    void CancelDeviceReceivedTasks(const utf_string& deviceId);
    // Ends one send task locally; false in every case.
    bool CancelSendTask(const utf_string& taskId);
    // Sends the cancel result of one received task to its sender; false in
    // every case.
    bool CancelReceivedTask(const utf_string& taskId);
    void CancelSendTaskSessions();
    void CancelReceivedTaskSessions();
    // "Cancel" for one task; unless forced only to a connected device.
    void SendTaskCancelCommand(const utf_string& deviceId, const utf_string& taskId, bool force);
    // The completed "infraError" result (code 1) under the task ID.
    void SendCancelResult(const utf_string& deviceId, const utf_string& taskId);
    // One "CheckSendTasks" ("CheckReceivedTasks") per connected device; the
    // tasks of a device that is not connected end here (unless forced).
    void SendCommandCheckSendTasks(bool force);
    void SendCommandCheckReceivedTasks(bool force);

protected:
    // Enters the factory under the name, replacing one already there. Only
    // while the subclass is constructed.
    void AddTaskHandler(const utf_string& handlerName, CreateTaskHandlerFunc_t factory);
    // Cuts the task manager off its queue processor's events and off the
    // objects that reach it through GetLink, and waits for the calls in
    // progress. The destructor does it; a subclass whose hooks use its own
    // members does it first in its own destructor.
    void DetachEvents();

private:
    using EventProxy_t = TQueueProcessorEventProxy<TaskManager>;
    using HandlerMap_t = std::map<utf_string, CreateTaskHandlerFunc_t>;

    // A stored received task found by the receive road: the checks of the
    // found path; empty when it belongs to another device.
    ReceivedTask_ptr_t CheckFoundReceivedTask(const ReceivedTask_ptr_t& task,
                                              const utf_string& deviceId, const utf_string& taskId,
                                              const utf_string& handlerName);
    // Whether a handler is registered under the name in some letter case.
    bool IsHandlerNameKnown(const utf_string& handlerName) const;
    // Ends one send task locally with a canceled, completed error result.
    void EndSendTask(const SendTask_ptr_t& task, const utf_string& taskId,
                     const utf_string& deviceId, const utf_string& errorContext);
    // A command data object ("taskHandler_tm_" = "Command_tm_") queued for
    // the device; its data ID.
    utf_string SendCommand(const utf_string& deviceId, const utf_string& command,
                           const TaskIdList_t& taskIds);
    // Per device: the command with its task IDs when the device is
    // connected (or force is set), else each task ended locally.
    void CheckDevices(const DevicesTasks_t& devices, bool force, const utf_string& command,
                      const char* commandLabel, const char* tasksLabel,
                      const std::function<void(const utf_string&)>& endLocally);
    double GetLastCheckTime();
    void SetLastCheckTime(double moment);

    QueueProcessor* const m_queueProcessor;
    ywCore::ICommandScheduler* const m_scheduler;
    EasySessionMgrBase m_sendTasks;
    EasySessionMgrBase m_receivedTasks;
    HandlerMap_t m_handlers;
    std::shared_ptr<EventProxy_t> m_eventProxy;
    std::shared_ptr<DetachableTarget<TaskManager>> m_link;
    std::recursive_mutex m_lock;
    double m_cleanupInterval = kDefaultCleanupInterval;
    double m_lastCheckTime;
};

}  // namespace ywAsyncRpcCommon
