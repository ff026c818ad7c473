#pragma once
// The supervisor of one plug-in's worker process: starts it on demand under
// a fresh device ID and IPC endpoint, registers it with "wph_Register",
// counts its users, restarts a failed start after a growing back-off,
// pings it, stops it when idle and ends it when it no longer answers.
//
// The operations the manager calls are virtual, so that the manager's tests
// can script a controller; so is the activity stamp, which proxies reach
// through their weak reference to the activity interface.
#include <atomic>
#include <boost/interprocess/sync/interprocess_semaphore.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Agent.Service.Lib/plugins/IWorkerProcessManager.h"
#include "Agent.Service.Lib/plugins/PluginManifest.h"
#include "Agent.Service.Lib/plugins/PluginMessageQueue.h"
#include "Agent.Service.Lib/plugins/WorkerProcessProxy.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "core/base/types.h"
#include "core/errors/exceptions.h"
#include "core/threading/AtomicCounter.h"
#include "core/threading/AttemptTimer.h"
#include "core/threading/EasyThread.h"
#include "core/threading/ResetEvents.h"
#include "netsys/ExecProcInfo.h"

// An unnamed semaphore of this process: nothing of it is left in /dev/shm
// when the agent ends.
using wp_semaphore_t = boost::interprocess::interprocess_semaphore;

// The registration task's callback: a plain send-task callback of its own type.
class RegisterCallback : public ywAsyncRpcCommon::SendTaskCallbackBase {
public:
    using SendTaskCallbackBase::SendTaskCallbackBase;
};

// The shut-down task's callback: a plain send-task callback of its own type.
class ShutdownCallback : public ywAsyncRpcCommon::SendTaskCallbackBase {
public:
    using SendTaskCallbackBase::SendTaskCallbackBase;
};

class WorkerProcessController : public IPluginActivity,
                                public std::enable_shared_from_this<WorkerProcessController> {
public:
    using counter_t = ywCore::EasyThreadImpl::counter_t;

    // The guard of one registration: takes the semaphore's permit without
    // waiting (w32_exception 258 when another registration holds it), and
    // runs the fail step itself when the registration ends by an exception.
    class ExceptionHandler_t {
    public:
        using ChangeHandlerFunc_t = std::function<void(long)>;

        ExceptionHandler_t(ChangeHandlerFunc_t onChange, wp_semaphore_t& semaphore,
                           std::atomic<long>* failures);
        ~ExceptionHandler_t();
        ExceptionHandler_t(const ExceptionHandler_t&) = delete;
        ExceptionHandler_t& operator=(const ExceptionHandler_t&) = delete;

        // Failure count to 0, change handler with 0; once.
        void Succeed();
        // Failure count + 1, change handler with the new count; once.
        // Returns the new count (0 when a step ran already).
        long Fail();
        // Neither step: the registration was given up (the agent stops).
        void Abandon();

    private:
        ChangeHandlerFunc_t m_onChange;
        wp_semaphore_t& m_semaphore;
        std::atomic<long>* m_failures;
    };

    WorkerProcessController(IWorkerProcessManager& manager, const PluginManifest_t& manifest);
    // Waits for a registration in progress, then removes the IPC endpoint.
    // Neither shuts down nor ends the process.
    ~WorkerProcessController() override;

    WorkerProcessController(const WorkerProcessController&) = delete;
    WorkerProcessController& operator=(const WorkerProcessController&) = delete;

    const PluginManifest_t& GetManifest() const { return m_manifest; }
    const utf_string& GetId() const { return m_manifest.id; }
    utf_string GetPluginId() const { return m_manifest.id; }
    utf_string GetIpcProtocol() const { return m_manifest.ipcProtocol; }
    // processType "exe" (any case) and a non-empty fileName.
    bool HasWorkerProcessProxy() const { return m_hasWorkerProcess; }
    bool IsPreload() const { return m_preload; }
    // The started event is signalled: a registration succeeded.
    bool IsStarted() const;
    // "pluginId [" id "]", with ", path [" executable "]" when asked.
    utf_string Describe(bool withPath) const;

    // ---- usage and registration ----

    // A usage reference to the registered process; starts the plug-in and
    // waits up to timeoutMs (or until wakeEvent) for its registration.
    // Throws ywException 22 for a plug-in without a process of its own, the
    // wait result (1, 258, 0xFFFFFFFF) when the wait ends otherwise.
    virtual WorkerProcessProxy_t GetWorkerProcessProxy(DWORD timeoutMs,
                                                       const ywCore::event_handle_t& wakeEvent,
                                                       bool notify);
    // The same for a message, without holding the caller's thread: when
    // the process is registered and no message waits before this one, the
    // reference is made at once (kReady). Otherwise the delivery waits for
    // the registration, the start is asked for, and after timeoutMs the
    // delivery gets the error a caller of GetWorkerProcessProxy would get
    // (kQueued); kFull when the queue holds its most. Throws as
    // GetWorkerProcessProxy for a plug-in without a process of its own.
    virtual PluginMessageQueue::Admission_t ProxyOrWait(
        DWORD timeoutMs, bool notify, const PluginMessageQueue::DeliveryMaker_t& makeDelivery,
        WorkerProcessProxy_t& proxy);
    // Ends the waits of the waiting messages as the manager's shut-down
    // ends a caller's wait (code 1).
    void AbandonWaitingMessages();
    // The manager has let go of this controller (its plug-in is unloaded):
    // a message that still reaches it through a caller's reference ends at
    // once, since no registration or expiry will come for it.
    void Unload();
    std::size_t WaitingMessages() const { return m_waiting.Size(); }
    // The manager thread's periodic step: idle check or watchdog for a
    // running process, forgetting an ended one, a start when one is wanted
    // and its back-off time has come.
    virtual void OnWakeup(DWORD waitResult, counter_t counter);
    // One start: new device ID and endpoint, "wph_Register" queued, process
    // launched, registration awaited and judged.
    void RegisterWorkerProcess(const ywCore::event_handle_t& shutdownEvent);

    // A copy taken under the process lock.
    virtual utf_string GetDeviceID() const;
    // Moves the IPC endpoint from the old device ID to the new one.
    virtual void SetDeviceID(const utf_string& deviceId);

    ywnetsys::ExecProcInfo_ptr_t GetProcessInfo() const;
    void SetProcessInfo(const ywnetsys::ExecProcInfo_ptr_t& info);
    // 0 while there is no process.
    zv::pid_t GetProcessId() const;
    // Empty while there is no process; the manager waits on it.
    ywCore::event_handle_t GetProcessExitEvent() const;
    // Forgets the process when it is the current one.
    bool ResetProcessInfo(const ywnetsys::ExecProcInfo_ptr_t& info);
    // Tells the server of a change between success and failure.
    void ReportProcessFailureCount(long count);
    // Consecutive failed registrations.
    virtual std::int64_t GetProcessFailureCount() const { return m_failureCounter.load(); }
    // How long a registered process must run for its death not to count as
    // a failed start; kMinHealthyPluginRunMs unless a test lowered it (0
    // sets the default again).
    static void SetMinHealthyRunMs(DWORD ms);
    // Runs on the pool thread before a registration update is sent, so that
    // a test can hold the update there while the plug-in ends and starts
    // again; an empty function removes it.
    static void SetRegistrationUpdateHookForTests(std::function<void()> hook);

    // Stamps the current uptime as the last activity.
    void TouchLastActivity() override;
    // The last stamped activity; negative before the first.
    double GetLastActivity() const;

    // Monotonic uptime seconds at which a start may be tried again after a
    // failed registration; 0 when no back-off is pending.
    double GetNextStartTime() const;
    // The back-off delay the next failure will wait, in seconds.
    double GetNextRetryDelay() const;

    const std::shared_ptr<ywCore::AtomicCounter_t>& GetUsageCounter() const { return m_usage; }

    // ---- launch ----

    // Builds the argument vector, creates the process, stores its record.
    ywnetsys::ExecProcInfo_ptr_t LaunchWorkerProcess();
    // Creates the process in the executable's folder with that folder as
    // its library path, after checking that the executable can be trusted.
    // text: the command line as the log shows it.
    ywnetsys::ExecProcInfo_ptr_t StartWorkerProcess(const utf_string& executable,
                                                    const std::vector<std::string>& args,
                                                    const utf_string& text) const;
    utf_string GetExecutablePath() const;
    utf_string MakeExecutablePath(const PluginManifest_t& manifest) const;
    void KillPluginChildProcesses();
    // The plug-in's arguments after the executable, in order; text gets
    // the command line as the log shows it. Throws ywException -1 for
    // commandLineArguments that cannot be split.
    std::vector<std::string> MakeCommandLine(utf_string& text) const;

    // ---- watchdog, idle and termination ----

    // Submits a "WpWatchdog" work when a ping is due and none is pending.
    bool CreateWorkerProcessWatchDog();
    // One "infraPing" round: true when it failed. A round whose wait ended on
    // the manager's shut-down event neither fails nor passes: it returns
    // false and sets *shutdown (without that pointer it counts as failed).
    bool WorkerProcessWatchDog(bool* shutdown = nullptr);
    // True when the plug-in was idle and its start request withdrawn.
    bool IdleWorkerProcessCheck();
    bool WorkerProcessTimeoutCheck(const utf_string& deviceId, double allowed, double& since,
                                   std::uint64_t& count);
    // "wph_Shutdown", a wait for the process, then termination.
    virtual void ShutdownWorkerProcess(DWORD waitMs);
    bool TerminateWorkerProcess(const ywnetsys::ExecProcInfo_ptr_t& info, DWORD waitMs);
    bool TerminateWorkerProcessViaDiscovery(const ywnetsys::ExecProcInfo_ptr_t& info,
                                            DWORD waitMs) const;

    double GetLastWatchdogTime() const;
    double GetWatchdogElapsed() const;
    void TouchWatchdogTime();

protected:
    // The reference handed out: current device ID, one count, the flag and
    // a weak reference to this controller.
    WorkerProcessProxy_t MakeProxy(bool notify);
    IWorkerProcessManager& Manager() { return m_manager; }

private:
    // The agent process's uptime in seconds (monotonic).
    static double Uptime();
    // After a failed registration: the next start time and the manager's
    // wake-up at that time.
    void ScheduleRestart();
    // "pluginId [" id "]" with ", path [..], process type [..]", the error of
    // a plug-in without a process of its own, logged.
    [[noreturn]] void ThrowInvalidUsage(const char* signature) const;
    // The error of a registration wait that ended with the wait result,
    // logged at warning level.
    ywException WaitFailure(const char* signature, DWORD result, DWORD timeoutMs) const;
    // Fails the waiting messages whose wait is over; a check is scheduled
    // for each waiting message at the end of its wait.
    void ExpireWaitingMessages();
    void ScheduleWaitExpiry(double delaySeconds);
    // A death of the registered process soon after its registration: counted
    // and reported as a failed start, and the restart waits out its delay.
    // True when it was such a death.
    bool CountEarlyDeath(const ywnetsys::ExecProcInfo_ptr_t& ended);
    // A start that followed early deaths becomes a success once its process
    // has run long enough, or the agent ended it before it crashed: failure
    // count 0 (reported), restart delay reset. ran: seconds since the
    // registration, for the log.
    void ConfirmHealthyRun(double ran);
    static double MinHealthyRunSeconds();
    // Seconds since the current process registered; negative when none did.
    double RegisteredRunSeconds() const;
    // The manager's wake-up after the delay.
    void ScheduleWakeup(double delaySeconds);
    // The server's device ID as a registration passes it on ("_ams_deviceID",
    // without its suffix), and the registration properties with it.
    utf_string RegistrationServerId();
    ywAsyncRpcCommon::CPropertyMap RegistrationProperties(const utf_string& serverId);
    // When the agent's server device ID is not the one the running process
    // registered with (the agent was not yet connected when it started),
    // sends the registration again from a pool thread, without a new start.
    void UpdateRegistrationIfServerChanged();
    // The update for the process of that device ID, whose wait ends when
    // that process ends (exitEvent, taken with the ID).
    void SendRegistrationUpdate(const utf_string& deviceId, const utf_string& serverId,
                                const ywCore::event_handle_t& exitEvent);

    IWorkerProcessManager& m_manager;
    const PluginManifest_t m_manifest;
    const bool m_hasWorkerProcess;
    const bool m_preload;
    bool m_debugBreak = false;
    utf_string m_logFile;

    ywCore::manualresetevent m_started;
    std::atomic<long> m_startRequest{0};
    std::atomic<bool> m_unloaded{false};
    wp_semaphore_t m_registration{1};
    std::atomic<long> m_failureCounter{0};
    std::atomic<long> m_reportedFailureCount{0};
    std::atomic<long> m_watchdogGuard{0};
    std::atomic<long> m_watchdogFailures{0};

    // Guards the device ID and the process record.
    mutable std::recursive_mutex m_processLock;
    utf_string m_deviceId;
    ywnetsys::ExecProcInfo_ptr_t m_processInfo;
    // The server device ID the current process last registered with.
    utf_string m_registeredServerId;
    // Set while a registration update is on its way.
    std::atomic<bool> m_registrationUpdating{false};

    // Guards the usage counter pointer, the times, the back-off and the
    // started-event resets of shut-down and wake-up.
    mutable std::recursive_mutex m_stateLock;
    std::shared_ptr<ywCore::AtomicCounter_t> m_usage;
    double m_lastActivity = -1.0;
    double m_lastWatchdog = 0;
    // The restart back-off: the delay series runs without waiting; the
    // manager's thread only compares the next start time.
    ywCore::AttemptTimer m_restartTimer;
    double m_nextStartTime = 0;
    // The process of the last successful registration and its uptime then.
    zv::pid_t m_registeredPid = 0;
    double m_registeredAt = 0;
    // Deaths soon after registration since the last run that lasted.
    std::atomic<long> m_earlyDeaths{0};

    // The messages that wait for the registration.
    PluginMessageQueue m_waiting;
};
using WorkerProcessController_ptr_t = std::shared_ptr<WorkerProcessController>;
