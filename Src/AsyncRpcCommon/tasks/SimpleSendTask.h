#pragma once
// The sender's side of a task as objects that block a thread until the task
// is done: they create a send task, send its data objects, wait for the two
// events of the task's callback, judge the results and remove the task.
//
// Every wait also ends when the shutdown event of whatever runs the task is
// signalled, so a pool that shuts down never hangs on a send.
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

#include "AsyncRpcCommon/data/DataExchange.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/threadwork.h"

namespace ywAsyncRpcCommon {

class TaskManager;

// The data objects of one send, in sending order.
using datafile_t = IDataExchange_ptr_t;
using datafiles_t = std::list<datafile_t>;

// Holds the task's callback and waits on its events.
class CommonTaskBase {
public:
    explicit CommonTaskBase(const ISendTaskCallback_ptr_t& callback);
    virtual ~CommonTaskBase();

    CommonTaskBase(const CommonTaskBase&) = delete;
    CommonTaskBase& operator=(const CommonTaskBase&) = delete;

    // The event that ends every wait of the task early; an empty handle when
    // there is none.
    virtual ywCore::event_handle_t GetShutdownEvent() = 0;
    // Waits for the event or the shutdown event: 0 when the event was set,
    // 1 on shutdown, 258 on time-out, 0xFFFFFFFF when the wait failed. With
    // throwFlag every result but 0 is thrown as a w32_exception carrying it.
    virtual DWORD Wait(ywCore::event_handle_t event, DWORD timeout, const utf_string& taskId,
                       bool throwFlag);

    const ISendTaskCallback_ptr_t& GetCallback() const { return m_callback; }

protected:
    // The callback's device, empty without a callback.
    utf_string CallbackDeviceId() const;
    // The callback's task manager; throws w32_exception 1781 when there is
    // no callback or it has no task manager.
    ywAsyncRpcCommon::TaskManager* CallbackTaskManager() const;
    // Clears both events of the callback, so that a callback used for a
    // second send cannot report that send done before it is.
    void ResetCallbackEvents() const;

private:
    const ISendTaskCallback_ptr_t m_callback;
};

// Adds the three time-outs, the send status flag, the results of the last
// failure, and the sending and judging of data objects.
class CommonSendTaskBase : public CommonTaskBase {
public:
    // The time-outs come as completed, sent, total; INFINITE means no limit,
    // and a finite total is one budget for both waits.
    CommonSendTaskBase(const ISendTaskCallback_ptr_t& callback, DWORD completedTimeout,
                       DWORD sentTimeout, DWORD totalTimeout);
    // The same with a new SimpleCallbackBase as callback.
    CommonSendTaskBase(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                       const utf_string& targetHandler, DWORD completedTimeout, DWORD sentTimeout,
                       DWORD totalTimeout);

    // False for a failed result; its properties then replace the results.
    virtual bool ProcessResult(SessionResult_t& result);

    // Sends one data object for the task ("AllSent" = "1" with allData);
    // only a send with createSession set opens the task on the peer, and
    // the flag is cleared afterwards.
    void SendTaskFile(const utf_string& taskId, const IDataExchange_ptr_t& data,
                      bool& createSession, bool allData);
    // Sends the list in order; with allData only the last one is marked.
    void SendTaskFiles(const utf_string& taskId, const datafiles_t& files, bool& createSession,
                       bool allData);
    // Reads the result's document into the map; true when it carries no
    // error. The results stay as they are.
    bool ProcessResultAsPropertyMap(SessionResult_t& result, CPropertyMap& map);

    void SetResults(CPropertyMap results);
    CPropertyMap GetResults();
    // 0 after a successful send, else the error code of the results.
    DWORD GetErrorCode();
    // 1 when the last send succeeded.
    std::int64_t GetSendStatus() const noexcept { return m_sendStatus.load(); }

    DWORD GetTotalTimeout() const noexcept { return m_totalTimeout.load(); }
    DWORD GetSentTimeoutMs() const noexcept { return m_sentTimeout.load(); }
    DWORD GetCompletedTimeoutMs() const noexcept { return m_completedTimeout.load(); }

protected:
    // For subclasses that learn their time limits only when they start.
    void SetTotalTimeout(DWORD ms) noexcept { m_totalTimeout.store(ms); }
    void SetSentTimeout(DWORD ms) noexcept { m_sentTimeout.store(ms); }
    void SetCompletedTimeout(DWORD ms) noexcept { m_completedTimeout.store(ms); }
    // Returns the flag it replaced.
    std::int64_t SetSendStatus(bool succeeded) noexcept {
        return m_sendStatus.exchange(succeeded ? 1 : 0);
    }

private:
    std::atomic<DWORD> m_totalTimeout;
    std::atomic<DWORD> m_sentTimeout;
    std::atomic<DWORD> m_completedTimeout;
    std::atomic<std::int64_t> m_sendStatus{0};
    std::recursive_mutex m_lock;
    CPropertyMap m_results;
};

// The whole cycle of one send for a list of data objects, on the caller's
// thread.
class SimpleSendTaskBase : public CommonSendTaskBase {
public:
    using CommonSendTaskBase::CommonSendTaskBase;

    // Sends the files as one task and waits for it: (sent wait, completed
    // wait), i.e. (0, 0) once the task was answered; (258, 258) without
    // sending when the device is not connected and ignoreNotConnected is
    // clear. A time-out, failed wait or shutdown throws w32_exception with
    // the wait result. The task is removed on every way out.
    std::pair<DWORD, DWORD> DoSend(const datafiles_t& files, bool ignoreNotConnected);
    std::pair<DWORD, DWORD> DoSend(const IDataExchange_ptr_t& data, bool ignoreNotConnected);
};

// Runs DoSend once on a thread pool; the outcome is the send status flag and
// the results.
class SimpleSendTaskWork : public SimpleSendTaskBase, public ywCore::threadwork {
public:
    SimpleSendTaskWork(const ISendTaskCallback_ptr_t& callback, const IDataExchange_ptr_t& data);
    SimpleSendTaskWork(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                       const utf_string& targetHandler, const IDataExchange_ptr_t& data);

    // The shutdown event of the pool that runs the work.
    ywCore::event_handle_t GetShutdownEvent() override;
    // Never throws.
    void execute() override;

private:
    datafiles_t m_files;
};

// Pings a device through its "Ping_tm_" handler. A subclass supplies the
// shutdown event.
class PingSendTask : public CommonTaskBase {
public:
    PingSendTask(const ISendTaskCallback_ptr_t& callback, DWORD completedTimeout,
                 DWORD sentTimeout);
    // The same with a new PingCallback as callback.
    PingSendTask(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                 DWORD completedTimeout, DWORD sentTimeout);

    virtual DWORD GetSentTimeout() { return m_sentTimeout; }
    virtual DWORD GetCompletedTimeout() { return m_completedTimeout; }
    // True when the ping was answered without a send error (and the callback
    // is a SimpleCallbackBase). Without throwFlag a failed wait is a false
    // result; with it, an exception.
    virtual bool Run(bool throwFlag);

private:
    const DWORD m_sentTimeout;
    const DWORD m_completedTimeout;
};

}  // namespace ywAsyncRpcCommon
