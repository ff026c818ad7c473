// The watchdog, the idle check, the shut-down and the termination of a
// plug-in's worker process.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/base/EventReports.h"
#include "Agent.Service.Lib/plugins/WorkerProcessController.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/MessageResponseQueue.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "AsyncRpcCommon/service/ProcessEnvironment.h"
#include "AsyncRpcCommon/tasks/SendTaskScope.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/errors/ErrorText.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/Stopwatch.h"
#include "core/threading/WaitProvider.h"

namespace amc = AgentMessageConstants;

namespace {

constexpr DWORD kWatchdogShutdownMs = 10000;
// The shut-down wait's further wait on a process that ignored
// "wph_Shutdown": half the time left when that is short, else this.
constexpr DWORD kIgnoredShutdownWaitMs = 30000;
constexpr DWORD kIgnoredShutdownHalfBelowMs = 60002;

// One count of the watchdog guard counter for as long as it lives; each
// copy holds one more, so a work's function object counts while it exists.
class WatchdogGuard {
public:
    explicit WatchdogGuard(std::atomic<long>& counter) : m_counter(&counter), m_value(++counter) {}
    WatchdogGuard(const WatchdogGuard& other) : m_counter(other.m_counter), m_value(++*m_counter) {}
    WatchdogGuard& operator=(const WatchdogGuard&) = delete;
    ~WatchdogGuard() { --*m_counter; }

    // The counter's value when this count was taken.
    long Value() const { return m_value; }

private:
    std::atomic<long>* m_counter;
    long m_value;
};

// Keeps a waiter registered in the response queue for as long as it lives.
class ResponseWaiter {
public:
    ResponseWaiter(ywAsyncRpcCommon::IMessageResponseQueue& queue,
                   const ywAsyncRpcCommon::IWaitableEvent_ptr_t& event)
        : m_queue(queue), m_id(event->GetMessageId()) {
        m_queue.Add(event);
    }
    ~ResponseWaiter() { m_queue.Remove(m_id); }
    ResponseWaiter(const ResponseWaiter&) = delete;
    ResponseWaiter& operator=(const ResponseWaiter&) = delete;

private:
    ywAsyncRpcCommon::IMessageResponseQueue& m_queue;
    const utf_string m_id;
};

utf_string SecondsText(double seconds) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*g", 17, seconds);
    return text;
}

}  // namespace

WorkerProcessController::~WorkerProcessController() {
    YW_LOG_INFO << Describe(false);
    try {
        // A registration in progress finishes first; the permit is kept.
        m_registration.wait();
        m_manager.RemoveIpcEndpoint(m_manifest.ipcProtocol, GetDeviceID());
    } catch (const std::exception& e) {
        YW_LOG_ERROR << e.what();
    }
    YW_LOG_INFO << "completed, " << Describe(false);
}

// ---- watchdog ----

bool WorkerProcessController::CreateWorkerProcessWatchDog() {
    const bool started = IsStarted();
    const double elapsed = GetWatchdogElapsed();
    const WatchdogGuard creating(m_watchdogGuard);
    const long guard = creating.Value();
    const bool due = started && elapsed > m_manifest.watchDogInterval && guard == 1;
    if (due) {
        std::shared_ptr<WorkerProcessController> self(weak_from_this());
        TouchWatchdogTime();
        m_manager.GetHost().SubmitWork(std::make_shared<ywCore::ThreadWorkFunc_t>(
            "WpWatchdog", [self, pending = WatchdogGuard(m_watchdogGuard)](ywCore::event_handle_t) {
                const WatchdogGuard running(self->m_watchdogGuard);
                bool shutdown = false;
                const bool failed = self->WorkerProcessWatchDog(&shutdown);
                if (shutdown) {
                    // The agent stops: the ping tells nothing about the plug-in.
                } else if (failed) {
                    const long n = ++self->m_watchdogFailures;
                    const std::int64_t allowed = self->m_manifest.watchDogFailuresBeforeRestart;
                    const zv::pid_t pid = self->GetProcessId();
                    YW_LOG_WARN << "Plugin [" << self->m_manifest.id << "], PID [" << pid
                                << "] failed watchdog request [" << n << "] time(s) of [" << allowed
                                << "] allowed.";
                    if (static_cast<std::uint64_t>(n) >= static_cast<std::uint64_t>(allowed)) {
                        const utf_string text = "Plugin [" + self->m_manifest.id + "], PID [" +
                                                std::to_string(pid) +
                                                "] failed watchdog request [" + std::to_string(n) +
                                                "] time(s) and will be terminated.";
                        YW_LOG_WARN << text;
                        self->ShutdownWorkerProcess(kWatchdogShutdownMs);
                        AgentEventReports::ReportWarningEvent(text);
                    }
                } else {
                    self->m_watchdogFailures.store(0);
                }
                self->TouchWatchdogTime();
            }));
    }
    YW_LOG_VERBOSE << " returns flag [" << due << "], pluginId [" << m_manifest.id << "], PID ["
                   << GetProcessId() << "], WP started [" << started << "], watchdog elapsed ["
                   << elapsed << "] of [" << m_manifest.watchDogInterval
                   << "] sec(s), failure count [" << m_watchdogFailures.load()
                   << "], guard counter [" << guard << "]";
    return due;
}

bool WorkerProcessController::WorkerProcessWatchDog(bool* shutdown) {
    if (shutdown) *shutdown = false;
    IPluginHost& host = m_manager.GetHost();
    const DWORD waitMs = m_manager.GetWaitRegisterTimeout();
    const ywCore::CountdownTimer_t countdown(waitMs);
    const ywCore::BestResStopwatch elapsed(true);

    ywAsyncRpcCommon::AgentMessage_t message;
    message.SetMessageId(zv::uuid::ToText(zv::uuid::Generate()));
    message.SetCreationTime(
        ywAsyncRpcCommon::ToMessageTimeText(ywAsyncRpcCommon::UtcNowWholeSeconds()));
    message.SetSourceEndpointId(host.DeviceID());
    message.SetSenderId(amc::kRecipientAgentService);
    message.SetTargetEndpointId(host.DeviceID());
    message.SetRecipientId(m_manifest.id);
    message.SetMessageType(amc::kTypeInfraPing);
    message.SetTimeout(SecondsText(countdown.GetRemainingSeconds(0)));

    // The answer is consumed by this wait and reaches no handler.
    const auto waiter = std::make_shared<ywAsyncRpcCommon::WaitableEvent>(
        message.GetMessageId(), ywAsyncRpcCommon::kResponseConsumed, nullptr);
    const ResponseWaiter registered(host.GetResponseQueue(), waiter);

    const ywnetsys::ExecProcInfo_ptr_t info = GetProcessInfo();
    const zv::pid_t pid = info ? info->GetPid() : 0;
    YW_LOG_VERBOSE << "pluginId [" << m_manifest.id << "], PID [" << pid << "], wait_complete_ms ["
                   << waitMs << "], sending watchdog message : " << message.ToString(false);
    host.RouteMessage(message, false, false);

    // Handles in a fixed order: answer, process exit, manager's shut-down.
    // A missing process counts as one that has exited.
    const ywCore::event_handle_t exitEvent = info ? info->GetExitEvent() : ywCore::event_handle_t();
    const ywCore::event_handle_t stopEvent = m_manager.GetShutdownEvent();
    DWORD result = 1;
    if (exitEvent) {
        std::vector<ywCore::event_handle_t> handles{waiter->GetEvent().GetHandle(), exitEvent};
        if (stopEvent) handles.push_back(stopEvent);
        result = ywCore::WaitForMultipleEvents(static_cast<DWORD>(handles.size()), handles.data(),
                                               false, countdown.GetRemainingMs(0));
    }
    bool failed = true;
    if (result == 0) {
        failed = !waiter->GetResponse().IsValidResponse();
    } else if (result == 2 && shutdown) {
        failed = false;
        *shutdown = true;
    }
    YW_LOG(failed ? ywCore::logger::warning : ywCore::logger::verbose)
        << "pluginId [" << m_manifest.id << "], PID [" << pid
        << "], watchdog task completed, wait result [" << result << "], completed in ["
        << elapsed.GetElapsedSeconds() << "] seconds, returns [" << failed << "]";
    return failed;
}

// ---- idle ----

bool WorkerProcessController::IdleWorkerProcessCheck() {
    // Task tables match device IDs byte for byte: the ID is the one the
    // tasks were made with.
    const utf_string deviceId = GetDeviceID();
    ywAsyncRpcCommon::TaskManager& tasks = m_manager.GetHost().GetSyncTaskManager();
    ywAsyncRpcCommon::TaskManager::TaskIdList_t sendIds;
    ywAsyncRpcCommon::TaskManager::TaskIdList_t receivedIds;
    const std::size_t sends = tasks.FindSendTasks(deviceId, sendIds);
    const std::size_t receives = tasks.FindReceivedTasks(deviceId, receivedIds);
    const bool started = IsStarted();
    const zv::pid_t pid = GetProcessId();
    YW_LOG_VERBOSE << Describe(false) << ", process with PID [" << pid << "], device ID ["
                   << deviceId << "], tasks number [" << sends + receives << "], send tasks ["
                   << sends << "], received tasks [" << receives << "], started [" << started
                   << "]";
    if (sends != 0 || receives != 0 || !started) return false;
    double since = 0;
    std::uint64_t count = 0;
    const bool idle =
        WorkerProcessTimeoutCheck(deviceId, m_manifest.idleShutdownTimeout, since, count);
    if (idle) {
        YW_LOG_INFO << Describe(false) << ", process with PID [" << pid << "], device ID ["
                    << deviceId
                    << "], no tasks, no references, shutdown was initiated. IdleTimeout [" << since
                    << "] s";
    }
    return idle;
}

bool WorkerProcessController::WorkerProcessTimeoutCheck(const utf_string& deviceId, double allowed,
                                                        double& since, std::uint64_t& count) {
    bool result = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        since = Uptime() - m_lastActivity;
        const std::int64_t used = m_usage->get();
        count = static_cast<std::uint64_t>(used);
        if (used == 0 && (allowed < 0 || since > allowed)) {
            m_started.reset();
            m_startRequest.store(0);
            result = true;
        }
    }
    YW_LOG_VERBOSE << Describe(false) << ", process with PID [" << GetProcessId()
                   << "], device ID [" << deviceId << "], allowedTimeout [" << allowed
                   << "] s, Timeout since release [" << since << "] s, shutdown flag [" << result
                   << "]";
    return result;
}

// ---- shut-down and termination ----

void WorkerProcessController::ShutdownWorkerProcess(DWORD waitMs) {
    // An end the agent asks for is no crash of the plug-in, however soon
    // after the registration it comes: a start still on probation after
    // earlier crashes counts as a success.
    const double ran = RegisteredRunSeconds();
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        m_started.reset();
        m_registeredPid = 0;
    }
    if (ran >= 0) ConfirmHealthyRun(ran);
    const ywCore::CountdownTimer_t countdown(waitMs);
    const ywCore::BestResStopwatch elapsed(true);
    // One snapshot of the process and its device ID: a restart after this
    // point belongs to someone else, and nothing below may touch it.
    utf_string deviceId;
    ywnetsys::ExecProcInfo_ptr_t info;
    {
        std::lock_guard<std::recursive_mutex> lock(m_processLock);
        deviceId = m_deviceId;
        info = m_processInfo;
    }
    const zv::pid_t pid = info ? info->GetPid() : 0;
    YW_LOG_VERBOSE << "pluginId [" << m_manifest.id << "], PID [" << pid << "], device ID ["
                   << deviceId << "], wait_complete_ms [" << waitMs << "]";

    ywAsyncRpcCommon::TaskManager& tasks = m_manager.GetHost().GetSyncTaskManager();
    const auto callback = std::make_shared<ShutdownCallback>(&tasks, deviceId, "wph_Shutdown");
    ywAsyncRpcCommon::SendTaskScope scope(callback);
    // A plug-in that was never started has no device to tell.
    if (!deviceId.empty()) {
        ywAsyncRpcCommon::CPropertyMap properties;
        properties.Set("ShutdownWait", std::to_string(waitMs));
        tasks.Send(
            scope.GetTaskId(),
            tasks.CreateData(deviceId, properties, utf_string(), ywAsyncRpcCommon::CPropertyMap()),
            ywAsyncRpcCommon::TaskManager::rtCreate);
    }

    if (info) {
        const ywCore::event_handle_t exitEvent = info->GetExitEvent();
        std::vector<ywCore::event_handle_t> handles{exitEvent};
        if (const ywCore::event_handle_t stopEvent = m_manager.GetShutdownEvent())
            handles.push_back(stopEvent);
        DWORD result = ywCore::WaitForMultipleEvents(
            static_cast<DWORD>(handles.size()), handles.data(), false, countdown.GetRemainingMs(0));
        const utf_string prefix = "pluginId [" + m_manifest.id + "], PID [" + std::to_string(pid) +
                                  "], taskID [" + scope.GetTaskId() + "] , deviceID [" +
                                  callback->GetDeviceId() + "] - plugin/shutdown wait result [";
        if (result != 0) {
            const DWORD remaining = countdown.GetRemainingMs(0);
            const DWORD further =
                remaining < kIgnoredShutdownHalfBelowMs ? remaining / 2 : kIgnoredShutdownWaitMs;
            YW_LOG_VERBOSE << prefix << result << "], ignoring shutdown, wait [" << further
                           << "] ms";
            result = ywCore::WaitForSingleEvent(exitEvent, further);
        }
        YW_LOG_VERBOSE << prefix << result << "]";
        TerminateWorkerProcess(info, countdown.GetRemainingMs(0));
        const double stopped = elapsed.GetElapsedSeconds();
        tasks.RemoveSendTask(scope.GetTaskId());
        tasks.CancelDeviceTasks(deviceId);
        YW_LOG_VERBOSE << "pluginId [" << m_manifest.id << "], PID [" << pid << "], device ID ["
                       << deviceId << "], process stopped in [" << stopped
                       << "] seconds, completed in [" << elapsed.GetElapsedSeconds() << "] seconds";
    }
    KillPluginChildProcesses();
}

bool WorkerProcessController::TerminateWorkerProcess(const ywnetsys::ExecProcInfo_ptr_t& info,
                                                     DWORD waitMs) {
    if (!info) {
        YW_LOG_INFO << Describe(false) << ", ignoring undefined worker process ID ["
                    << GetProcessId() << "]";
        return false;
    }
    if (info->KillWaitTotal(waitMs)) {
        YW_LOG_INFO << Describe(false) << ", worker process ID [" << info->GetPid()
                    << "] was terminated.";
        ResetProcessInfo(info);
        return true;
    }
    const int error = errno;
    YW_LOG_ERROR << Describe(false) << ", failed to terminate worker process ID [" << info->GetPid()
                 << "]. Error [" << error << "]";
    // The discovery plug-in cannot be asked to end its own process.
    if (zv::string::EqualsIgnoringCase(m_manifest.id, amc::kRecipientDiscovery)) {
        ResetProcessInfo(info);
        return false;
    }
    YW_LOG_INFO << "requesting Plugin [" << amc::kRecipientDiscovery << "] to kill process PID ["
                << info->GetPid() << "]";
    bool result = false;
    try {
        result = TerminateWorkerProcessViaDiscovery(info, waitMs);
    } catch (const std::exception& e) {
        // A kill process that cannot be started ends nothing; the record is
        // forgotten all the same.
        YW_LOG_ERROR << Describe(false) << ", failed to start the kill process for PID ["
                     << info->GetPid() << "]: " << e.what();
    }
    ResetProcessInfo(info);
    return result;
}

bool WorkerProcessController::TerminateWorkerProcessViaDiscovery(
    const ywnetsys::ExecProcInfo_ptr_t& info, DWORD waitMs) const {
    const PluginManifest_t discovery = m_manager.GetPluginInfo(amc::kRecipientDiscovery);
    const utf_string executable = MakeExecutablePath(discovery);
    const utf_string logFile = ywAsyncRpcCommon::SetupLogsEnvironment() + "/Discovery";
    // Each value is one argument, whatever blanks or quotes the log path holds.
    const std::vector<std::string> args{"kill_pid=" + std::to_string(info->GetPid()),
                                        "term_wait=" + std::to_string(waitMs), "logfile=true",
                                        "logfilename=" + logFile};
    utf_string text;
    for (const auto& arg : args) text += (text.empty() ? "" : " ") + arg;
    const ywnetsys::ExecProcInfo_ptr_t killer = StartWorkerProcess(executable, args, text);

    std::vector<ywCore::event_handle_t> handles{info->GetExitEvent(), killer->GetExitEvent()};
    const ywCore::event_handle_t stopEvent = m_manager.GetShutdownEvent();
    if (stopEvent) handles.push_back(stopEvent);
    ywCore::WaitProvider wait;
    wait.callerName = __PRETTY_FUNCTION__;
    const auto outcome =
        wait.Wait(static_cast<DWORD>(handles.size()), handles.data(), waitMs, bool(stopEvent));
    return outcome == ywCore::WaitProvider::signalled;
}

// ---- watchdog times ----

double WorkerProcessController::GetLastWatchdogTime() const {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    return m_lastWatchdog;
}

double WorkerProcessController::GetWatchdogElapsed() const {
    const double now = Uptime();
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    return now - m_lastWatchdog;
}

void WorkerProcessController::TouchWatchdogTime() {
    const double now = Uptime();
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    m_lastWatchdog = now;
}
