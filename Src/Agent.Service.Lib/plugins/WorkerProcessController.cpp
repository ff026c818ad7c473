#include "Agent.Service.Lib/plugins/WorkerProcessController.h"

#include <sys/stat.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <functional>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "Agent.Interprocess.Comm/MqBase.h"
#include "Agent.Service.Lib/base/Limits.h"
#include "AsyncRpcCommon/message/DeviceId.h"
#include "AsyncRpcCommon/service/StartReport.h"
#include "AsyncRpcCommon/tasks/SendTaskScope.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "core/errors/ErrorText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/FileTrust.h"
#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "core/process/ProcessServices.h"
#include "core/settings/CommandLineArgs.h"
#include "core/threading/ProcessSettings.h"
#include "netsys/ProcessCreation.h"

namespace {

constexpr DWORD kRegistrationWaitMs = 3000000;
constexpr DWORD kFailedRegistrationTerminateMs = 60000;
// A check that a timer runs comes this much after the time it checks, so
// that a timer that fires a little early still finds the time over.
constexpr double kTimerMarginSeconds = 0.01;
// How long the hand-on of waiting messages waits for one to be queued for
// the plug-in before it hands on the next.
constexpr DWORD kWaitingMessageStepMs = 2000;

std::atomic<DWORD> g_minHealthyRunMs{kMinHealthyPluginRunMs};

std::mutex g_updateHookLock;
std::function<void()> g_updateHook;

void RunRegistrationUpdateHook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(g_updateHookLock);
        hook = g_updateHook;
    }
    if (hook) hook();
}

bool IsYes(utf_string value) {
    boost::algorithm::to_lower(value);
    return value == "true" || value == "yes" || value == "1";
}

ywCore::AttemptTimer::Settings_t RestartSettings(IWorkerProcessManager& manager) {
    const PluginRestartTimer_t timer = manager.GetPluginRestartTimer();
    return {timer.maxTimeout, timer.multiplier, timer.firstRetryTime};
}

// The child's library path is the plug-in's own folder, and its report file
// is named to it. The process library hands the prepared variables to exec;
// between fork and exec the child only runs the library's async-signal-safe
// descriptor set-up, so it holds nothing of the agent's above descriptor 2.
// What the plug-in wrote to its report file before it ended (why it could
// not start) is logged here once its end is seen, and the file removed.
class ChildProcessLdPathSetter : public ywnetsys::ExecProcInfo::ChildProcessCallback {
public:
    ChildProcessLdPathSetter(utf_string directory, utf_string plugin, utf_string reportPath)
        : m_directory(std::move(directory)),
          m_plugin(std::move(plugin)),
          m_reportPath(std::move(reportPath)) {}

    void on_process_terminated(zv::pid_t pid, ywnetsys::ExecProcInfo_ptr_t /*info*/) override {
        const utf_string report = ywAsyncRpcCommon::TakeStartReport(m_reportPath);
        if (report.empty()) return;
        YW_LOG_ERROR << m_plugin << ", worker process PID [" << pid
                     << "] ended, reporting: " << report;
    }
    void before_fork() override {}
    void after_fork(zv::pid_t pid) override {
        if (pid == 0) ywnetsys::SetupChildDescriptors();
    }
    environment_t child_environment() override {
        return {{"LD_LIBRARY_PATH", m_directory},
                {ywAsyncRpcCommon::kStartReportVariable, m_reportPath}};
    }

private:
    const utf_string m_directory;
    const utf_string m_plugin;
    const utf_string m_reportPath;
};

// An executable runs with the agent's rights, so it and the folder holding
// it must be writable by no one but root or the agent's own user. A link
// lends no trust: the file it resolves to, and that file's folder, are held
// to the same rule.
void CheckTrusted(const utf_string& executable) {
    const boost::filesystem::path given(executable);
    std::vector<utf_string> paths{executable, given.parent_path().string()};
    boost::system::error_code error;
    const boost::filesystem::path real = boost::filesystem::canonical(given, error);
    if (!error && real != given) {
        paths.push_back(real.string());
        paths.push_back(real.parent_path().string());
    }
    for (const utf_string& path : paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;  // the start reports a missing file
        if (ywCore::IsTrustedOwnerAndMode(info)) continue;
        throw ywException(13, "plugin executable [" + path + "] is not trusted: owner [" +
                                  std::to_string(info.st_uid) + "], mode [" +
                                  ywCore::OctalMode(info.st_mode) + "]");
    }
}

// The command line as one text, for the log: quoted where the plug-in
// command line has always quoted its paths.
// Whether the arguments name an option (as "name=value", "-name" or
// "/name", in any letter case).
bool NamesArgument(const std::vector<std::string>& arguments, const char* name) {
    std::vector<const char*> argv{"plugin"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    ywCore::CommandLineArgs parsed(static_cast<int>(argv.size()), argv.data());
    return parsed.Find(name) != parsed.end();
}

utf_string Quoted(const utf_string& name, const utf_string& value) {
    return name + "=\"" + value + "\"";
}

}  // namespace

// ---- ExceptionHandler_t ----

WorkerProcessController::ExceptionHandler_t::ExceptionHandler_t(ChangeHandlerFunc_t onChange,
                                                                wp_semaphore_t& semaphore,
                                                                std::atomic<long>* failures)
    : m_onChange(std::move(onChange)), m_semaphore(semaphore), m_failures(failures) {
    if (!m_semaphore.try_wait()) {
        static const char* const kText = "failed to wait for registration semaphor";
        YW_LOG_ERROR << __PRETTY_FUNCTION__ << " - " << kText;
        throw w32_exception(kText, WAIT_TIMEOUT);
    }
}

WorkerProcessController::ExceptionHandler_t::~ExceptionHandler_t() {
    try {
        if (m_failures) Fail();
    } catch (const std::exception& e) {
        YW_LOG_ERROR << "failure step failed: " << e.what();
    } catch (...) {
        YW_LOG_ERROR << "failure step failed";
    }
    m_semaphore.post();
}

void WorkerProcessController::ExceptionHandler_t::Succeed() {
    std::atomic<long>* failures = std::exchange(m_failures, nullptr);
    if (!failures) return;
    failures->exchange(0);
    if (m_onChange) m_onChange(0);
}

long WorkerProcessController::ExceptionHandler_t::Fail() {
    std::atomic<long>* failures = std::exchange(m_failures, nullptr);
    if (!failures) return 0;
    const long count = ++*failures;
    if (m_onChange) m_onChange(count);
    return count;
}

void WorkerProcessController::ExceptionHandler_t::Abandon() {
    m_failures = nullptr;
}

// ---- construction and accessors ----

WorkerProcessController::WorkerProcessController(IWorkerProcessManager& manager,
                                                 const PluginManifest_t& manifest)
    : m_manager(manager),
      m_manifest(manifest),
      m_hasWorkerProcess(manifest.HasWorkerProcess()),
      m_preload(manifest.IsPreload()),
      m_usage(std::make_shared<ywCore::AtomicCounter_t>()),
      m_restartTimer(manager.GetShutdownEvent(), RestartSettings(manager)),
      m_waiting(kMaxMessagesWaitingForPlugin, m_usage) {
    ywCore::CommandLineArgs args = ywCore::ywProcessSettings::instance()->GetStartupInfo();
    const auto debugBreak = args.Find("debugbreak");
    m_debugBreak = debugBreak != args.end() && IsYes(debugBreak->second.value);
    const auto logFile = args.Find("logfile");
    if (logFile != args.end()) m_logFile = logFile->second.value;
    YW_LOG_INFO << "Id [" << m_manifest.id << "], " << Describe(true) << ", process type ["
                << (boost::iequals(m_manifest.processType, "exe") ? 1 : 0) << "], preload ["
                << (m_preload ? 1 : 0) << "], filename [" << m_manifest.fileName
                << "], has WorkerProcessProxy [" << (m_hasWorkerProcess ? 1 : 0)
                << "], idleShutdownTimeout [" << m_manifest.idleShutdownTimeout
                << "] sec(s), WatchDogInterval [" << m_manifest.watchDogInterval
                << "] sec(s), WatchDogFailuresBeforeRestart ["
                << m_manifest.watchDogFailuresBeforeRestart << "] logFile [" << m_logFile
                << "], DebugBreak flag [" << (m_debugBreak ? 1 : 0) << "]";
}

double WorkerProcessController::Uptime() {
    return ywCore::ProcessServices::instance()->GetProcessStopwatch().GetElapsedSeconds();
}

bool WorkerProcessController::IsStarted() const {
    return ywCore::WaitForSingleEvent(m_started.GetHandle(), 0) == 0;
}

utf_string WorkerProcessController::Describe(bool withPath) const {
    utf_string text = "pluginId [" + m_manifest.id + "]";
    if (withPath) {
        utf_string path;
        try {
            path = GetExecutablePath();
        } catch (const std::exception&) {
        }
        text += ", path [" + path + "]";
    }
    return text;
}

utf_string WorkerProcessController::GetDeviceID() const {
    std::lock_guard<std::recursive_mutex> lock(m_processLock);
    return m_deviceId;
}

void WorkerProcessController::SetDeviceID(const utf_string& deviceId) {
    const utf_string previous = GetDeviceID();
    YW_LOG_VERBOSE << "Replacing device ID [" << previous << "] with [" << deviceId
                   << "], protocol name [" << m_manifest.ipcProtocol << "]";
    m_manager.RemoveIpcEndpoint(m_manifest.ipcProtocol, previous);
    {
        std::lock_guard<std::recursive_mutex> lock(m_processLock);
        m_deviceId = deviceId;
    }
    if (!deviceId.empty()) m_manager.AddIpcEndpoint(m_manifest.ipcProtocol, deviceId);
}

ywnetsys::ExecProcInfo_ptr_t WorkerProcessController::GetProcessInfo() const {
    std::lock_guard<std::recursive_mutex> lock(m_processLock);
    return m_processInfo;
}

void WorkerProcessController::SetProcessInfo(const ywnetsys::ExecProcInfo_ptr_t& info) {
    std::lock_guard<std::recursive_mutex> lock(m_processLock);
    m_processInfo = info;
}

zv::pid_t WorkerProcessController::GetProcessId() const {
    const auto info = GetProcessInfo();
    return info ? info->GetPid() : 0;
}

ywCore::event_handle_t WorkerProcessController::GetProcessExitEvent() const {
    const auto info = GetProcessInfo();
    return info ? info->GetExitEvent() : ywCore::event_handle_t();
}

bool WorkerProcessController::ResetProcessInfo(const ywnetsys::ExecProcInfo_ptr_t& info) {
    if (!info) return false;
    bool reset = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_processLock);
        if (m_processInfo && m_processInfo->GetPid() == info->GetPid()) {
            m_processInfo.reset();
            reset = true;
        }
    }
    YW_LOG_INFO << "PID [" << info->GetPid() << "], returns reset status [" << reset << "]";
    return reset;
}

void WorkerProcessController::ReportProcessFailureCount(long count) {
    const long previous = m_reportedFailureCount.exchange(count);
    const bool success = count == 0 && previous != 0;
    const bool failure = count != 0 && previous < 1;
    YW_LOG_VERBOSE << Describe(false) << ", failure count value [" << count << "], previous value ["
                   << previous << "], report success [" << success << "], report failure ["
                   << failure << "]";
    if (success || failure) m_manager.GetHost().SendProcessFailureCount(m_manifest.id, count);
}

void WorkerProcessController::TouchLastActivity() {
    const double now = Uptime();
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    m_lastActivity = now;
}

double WorkerProcessController::GetLastActivity() const {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    return m_lastActivity;
}

double WorkerProcessController::GetNextStartTime() const {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    return m_nextStartTime;
}

double WorkerProcessController::GetNextRetryDelay() const {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    return m_restartTimer.GetAttempt() == 0 ? m_manager.GetPluginRestartTimer().firstRetryTime
                                            : m_restartTimer.GetDelay();
}

WorkerProcessProxy_t WorkerProcessController::MakeProxy(bool notify) {
    return WorkerProcessProxy_t(GetDeviceID(), m_usage, notify, weak_from_this());
}

// ---- usage and start ----

WorkerProcessProxy_t WorkerProcessController::GetWorkerProcessProxy(
    DWORD timeoutMs, const ywCore::event_handle_t& wakeEvent, bool notify) {
    if (!m_hasWorkerProcess) ThrowInvalidUsage(__PRETTY_FUNCTION__);
    // Holding a count while waiting keeps the plug-in from idling out.
    ywCore::AutoAtomicCounter_t waiting(m_usage);
    if (!IsStarted()) {
        m_startRequest.exchange(1);
        m_manager.Wakeup();
        std::vector<ywCore::event_handle_t> handles{m_started.GetHandle()};
        if (wakeEvent) handles.push_back(wakeEvent);
        const DWORD result = ywCore::WaitForMultipleEvents(static_cast<DWORD>(handles.size()),
                                                           handles.data(), false, timeoutMs);
        if (result != 0) {
            waiting.Release();
            double since = 0;
            std::uint64_t count = 0;
            WorkerProcessTimeoutCheck(utf_string(), -1, since, count);
            throw WaitFailure(__PRETTY_FUNCTION__, result, timeoutMs);
        }
    }
    return MakeProxy(notify);
}

PluginMessageQueue::Admission_t WorkerProcessController::ProxyOrWait(
    DWORD timeoutMs, bool notify, const PluginMessageQueue::DeliveryMaker_t& makeDelivery,
    WorkerProcessProxy_t& proxy) {
    if (!m_hasWorkerProcess) ThrowInvalidUsage(__PRETTY_FUNCTION__);
    const double waitSeconds = static_cast<double>(timeoutMs) / 1000.0;
    const auto admission = m_waiting.Admit([this] { return IsStarted(); }, makeDelivery, notify,
                                           Uptime() + waitSeconds, timeoutMs);
    switch (admission) {
        case PluginMessageQueue::Admission_t::kReady:
            proxy = MakeProxy(notify);
            break;
        case PluginMessageQueue::Admission_t::kQueued:
            YW_LOG_INFO << Describe(false) << ", message waits for the registration, waiting ["
                        << m_waiting.Size() << "], timeout [" << timeoutMs << "]";
            // After the manager's stop, or once the plug-in is unloaded,
            // nothing starts the plug-in any more: the message ends as a
            // caller's wait ends then, and so does anything else that came
            // in after the stop or the unload ended the waits.
            if (const ywCore::event_handle_t stop = m_manager.GetShutdownEvent();
                (stop && ywCore::WaitForSingleEvent(stop, 0) == 0) || m_unloaded.load()) {
                AbandonWaitingMessages();
                break;
            }
            m_startRequest.exchange(1);
            m_manager.Wakeup();
            ScheduleWaitExpiry(waitSeconds + kTimerMarginSeconds);
            break;
        case PluginMessageQueue::Admission_t::kFull:
            break;
    }
    return admission;
}

void WorkerProcessController::ScheduleWaitExpiry(double delaySeconds) {
    const std::weak_ptr<WorkerProcessController> self = weak_from_this();
    m_manager.GetHost().ScheduleCommand(
        std::make_shared<ywCore::ThreadWorkFunc_t>("WpMessageWait",
                                                   [self](ywCore::event_handle_t) {
                                                       if (auto controller = self.lock())
                                                           controller->ExpireWaitingMessages();
                                                   }),
        delaySeconds);
}

void WorkerProcessController::ExpireWaitingMessages() {
    const char* const signature = __PRETTY_FUNCTION__;
    const std::size_t expired = m_waiting.Expire(Uptime(), [this, signature](DWORD timeoutMs) {
        return std::make_exception_ptr(WaitFailure(signature, WAIT_TIMEOUT, timeoutMs));
    });
    // As after a caller's own wait: the start request is withdrawn when no
    // one uses the plug-in any more.
    if (expired != 0) {
        double since = 0;
        std::uint64_t count = 0;
        WorkerProcessTimeoutCheck(utf_string(), -1, since, count);
    }
}

void WorkerProcessController::AbandonWaitingMessages() {
    const char* const signature = __PRETTY_FUNCTION__;
    m_waiting.FailAll([this, signature](DWORD timeoutMs) {
        return std::make_exception_ptr(WaitFailure(signature, 1, timeoutMs));
    });
}

void WorkerProcessController::Unload() {
    // Set before the waits end: a message admitted after that sees it.
    m_unloaded.store(true);
    AbandonWaitingMessages();
}

void WorkerProcessController::ThrowInvalidUsage(const char* signature) const {
    const utf_string text = utf_string(signature) + " - invalid plugin usage: " + Describe(true) +
                            ", process type [" + m_manifest.processType + "]";
    YW_LOG_WARN << text;
    throw ywException(22, text);
}

ywException WorkerProcessController::WaitFailure(const char* signature, DWORD result,
                                                 DWORD timeoutMs) const {
    const utf_string text = utf_string(signature) + " - " + Describe(false) + ", timeout [" +
                            std::to_string(timeoutMs) + "], wait failed [" +
                            std::to_string(result) + "L]";
    YW_LOG_WARN << text;
    return ywException(result, text);
}

void WorkerProcessController::SetMinHealthyRunMs(DWORD ms) {
    g_minHealthyRunMs.store(ms == 0 ? kMinHealthyPluginRunMs : ms);
}

void WorkerProcessController::SetRegistrationUpdateHookForTests(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_updateHookLock);
    g_updateHook = std::move(hook);
}

double WorkerProcessController::MinHealthyRunSeconds() {
    return static_cast<double>(g_minHealthyRunMs.load()) / 1000.0;
}

double WorkerProcessController::RegisteredRunSeconds() const {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    return m_registeredPid == 0 ? -1.0 : Uptime() - m_registeredAt;
}

void WorkerProcessController::ConfirmHealthyRun(double ran) {
    if (m_earlyDeaths.exchange(0) == 0) return;
    YW_LOG_INFO << Describe(false) << ", worker process ran [" << ran
                << "] sec(s) after its registration: the start succeeded";
    m_failureCounter.store(0);
    ReportProcessFailureCount(0);
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    m_restartTimer.reset();
}

bool WorkerProcessController::CountEarlyDeath(const ywnetsys::ExecProcInfo_ptr_t& ended) {
    double ran = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        if (!ended || m_registeredPid == 0 || ended->GetPid() != m_registeredPid) return false;
        m_registeredPid = 0;
        ran = Uptime() - m_registeredAt;
    }
    const double healthy = MinHealthyRunSeconds();
    if (ran >= healthy) {
        ConfirmHealthyRun(ran);
        return false;
    }
    // The process is gone: until a new one registers, messages wait for it
    // instead of going to a device that no one serves.
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        m_started.reset();
    }
    ++m_earlyDeaths;
    const long count = ++m_failureCounter;
    ReportProcessFailureCount(count);
    YW_LOG_ERROR << Describe(false) << ", worker process PID [" << ended->GetPid() << "] ended ["
                 << ran << "] sec(s) after its registration, less than [" << healthy
                 << "] sec(s): counted as a failed start. Failure counter [" << count << "]";
    ScheduleRestart();
    return true;
}

void WorkerProcessController::ScheduleWakeup(double delaySeconds) {
    const std::weak_ptr<WorkerProcessController> self = weak_from_this();
    m_manager.GetHost().ScheduleCommand(
        std::make_shared<ywCore::ThreadWorkFunc_t>("WpWakeup",
                                                   [self](ywCore::event_handle_t) {
                                                       if (auto controller = self.lock())
                                                           controller->m_manager.Wakeup();
                                                   }),
        delaySeconds);
}

void WorkerProcessController::OnWakeup(DWORD /*waitResult*/, counter_t /*counter*/) {
    const ywnetsys::ExecProcInfo_ptr_t info = GetProcessInfo();
    if (info && info->GetExitCode().first == ywnetsys::ExecProcInfo::kStateRunning) {
        // A plug-in registered before the agent knew its server learns it.
        UpdateRegistrationIfServerChanged();
        const double ran = RegisteredRunSeconds();
        if (m_earlyDeaths.load() != 0 && IsStarted() && ran >= MinHealthyRunSeconds()) {
            ConfirmHealthyRun(ran);
        }
        if (IdleWorkerProcessCheck()) {
            ShutdownWorkerProcess(10000);
        } else {
            CreateWorkerProcessWatchDog();
        }
        return;
    }
    if (info) TerminateWorkerProcess(info, 0);
    if (m_startRequest.load() != 0) {
        // A process that crashes right after registering is not started
        // again at once: its death counts as a failed start.
        if (info && CountEarlyDeath(info)) return;
        // A failed start waits out its back-off here without holding the
        // manager's thread: the wake-up scheduled for that time comes back.
        const double next = GetNextStartTime();
        if (next > 0 && Uptime() < next) return;
        const utf_string deviceId = GetDeviceID();
        if (!deviceId.empty()) m_manager.GetHost().GetSyncTaskManager().CancelDeviceTasks(deviceId);
        try {
            RegisterWorkerProcess(m_manager.GetShutdownEvent());
        } catch (...) {
            // A start that throws (an untrusted executable, a failed fork,
            // an endpoint that cannot be made) has counted its failure and
            // waits out the same delay as one whose process failed.
            ScheduleRestart();
            throw;
        }
        return;
    }
    if (info) {
        ResetProcessInfo(info);
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        m_started.reset();
    }
}

void WorkerProcessController::ScheduleRestart() {
    double delay = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        delay = m_restartTimer.step();
        m_nextStartTime = Uptime() + delay;
    }
    YW_LOG_INFO << Describe(false) << ", next start after [" << delay << "] sec(s)";
    ScheduleWakeup(delay);
}

void WorkerProcessController::RegisterWorkerProcess(const ywCore::event_handle_t& shutdownEvent) {
    ExceptionHandler_t guard([this](long count) { ReportProcessFailureCount(count); },
                             m_registration, &m_failureCounter);
    IPluginHost& host = m_manager.GetHost();
    ywAsyncRpcCommon::TaskManager& tasks = host.GetSyncTaskManager();

    const utf_string deviceId =
        ywAsyncRpcCommon::GetWorkerProcessDeviceID(zv::uuid::ToText(zv::uuid::Generate()));
    SetDeviceID(deviceId);
    YW_LOG_VERBOSE << "pluginId [" << m_manifest.id << "], deviceID [" << deviceId
                   << "], ShutdownEvent [0x" << std::hex
                   << reinterpret_cast<std::uintptr_t>(shutdownEvent.get()) << std::dec << "]";

    const auto callback = std::make_shared<RegisterCallback>(&tasks, deviceId, "wph_Register");
    ywAsyncRpcCommon::SendTaskScope scope(callback);
    const utf_string serverId = RegistrationServerId();
    const ywAsyncRpcCommon::CPropertyMap properties = RegistrationProperties(serverId);
    tasks.Send(
        scope.GetTaskId(),
        tasks.CreateData(deviceId, properties, utf_string(), ywAsyncRpcCommon::CPropertyMap()),
        ywAsyncRpcCommon::TaskManager::rtCreate);

    const ywnetsys::ExecProcInfo_ptr_t info = LaunchWorkerProcess();
    const ywCore::event_handle_t exitEvent = info->GetExitEvent();

    std::vector<ywCore::event_handle_t> first{callback->GetSentCompletedEvent(), exitEvent};
    if (shutdownEvent) first.push_back(shutdownEvent);
    const DWORD sent = ywCore::WaitForMultipleEvents(static_cast<DWORD>(first.size()), first.data(),
                                                     false, kRegistrationWaitMs);
    YW_LOG_VERBOSE << Describe(false) << "] - sent all data, wait result [" << sent << "]";

    // The second wait ends on the manager's shut-down too: a stopping agent
    // must not wait out a plug-in that never answers. The process is then
    // left to the unload that follows.
    std::vector<ywCore::event_handle_t> second{callback->GetTaskCompletedEvent(), exitEvent};
    if (shutdownEvent) second.push_back(shutdownEvent);
    const DWORD completed = ywCore::WaitForMultipleEvents(
        static_cast<DWORD>(second.size()), second.data(), false, kRegistrationWaitMs);
    YW_LOG_VERBOSE << Describe(false) << "] - task complete wait result [" << completed << "]";
    if (completed == 2) {
        YW_LOG_INFO << Describe(false) << ", registration ended by shutdown: PID ["
                    << info->GetPid() << "], deviceID [" << deviceId << "]";
        guard.Abandon();
        return;
    }

    ywAsyncRpcCommon::SessionResults_t results;
    if (const auto& task = scope.GetTask()) task->GetData().GetReceivedResults(results, true);
    YW_LOG_INFO << "registration task completed, received results [" << results.size() << "]";
    const bool succeeded = completed == 0 && ywAsyncRpcCommon::TaskManager::ProcessResults(results);

    if (!succeeded) {
        const long count = guard.Fail();
        YW_LOG_ERROR << Describe(false)
                     << "], failed to complete worker process registration: PID [" << info->GetPid()
                     << "], deviceID [" << deviceId
                     << "]. Worker process will be terminated. Failure counter [" << count << "]";
        TerminateWorkerProcess(info, kFailedRegistrationTerminateMs);
        ScheduleRestart();
        return;
    }
    // After a process that died soon after its registration, this start
    // counts as a success only once its process has run long enough: until
    // then the failure count, its report and the restart delay stay.
    const bool provisional = m_earlyDeaths.load() != 0;
    if (provisional) {
        guard.Abandon();
    } else {
        guard.Succeed();
    }
    const double now = Uptime();
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        m_lastActivity = now;
        m_lastWatchdog = now;
        if (!provisional) m_restartTimer.reset();
        m_nextStartTime = 0;
        m_registeredPid = info->GetPid();
        m_registeredAt = now;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_processLock);
        m_registeredServerId = serverId;
    }
    m_started.set();
    YW_LOG_INFO << Describe(false) << "], worker process was registered: PID [" << info->GetPid()
                << "], deviceID [" << deviceId << "]";
    if (provisional) ScheduleWakeup(MinHealthyRunSeconds() + kTimerMarginSeconds);
    m_waiting.Drain([this](bool notify) { return MakeProxy(notify); }, kWaitingMessageStepMs);
    if (IsPreload()) m_manager.EnsurePreload(m_manifest.id, deviceId);
}

utf_string WorkerProcessController::RegistrationServerId() {
    return ywAsyncRpcCommon::GetNoSuffixDeviceID(m_manager.GetHost().GetAmsDeviceId()).first;
}

ywAsyncRpcCommon::CPropertyMap WorkerProcessController::RegistrationProperties(
    const utf_string& serverId) {
    IPluginHost& host = m_manager.GetHost();
    ywAsyncRpcCommon::CPropertyMap properties;
    properties.Set("_pluginId", m_manifest.id);
    properties.Set("_agent_deviceID", host.DeviceID());
    properties.Set("_ams_deviceID", serverId);
    properties.Set("_ams_deviceID_Pool", host.GetServerAddressPool());
    if (boost::iequals(m_manifest.id, "Discovery")) host.AddPluginStartProperties(properties);
    return properties;
}

void WorkerProcessController::UpdateRegistrationIfServerChanged() {
    if (!IsStarted() || m_registrationUpdating.load()) return;
    const utf_string serverId = RegistrationServerId();
    utf_string deviceId;
    // The process the device ID belongs to, taken together with it: the
    // update is sent on a pool thread later, when a restart may have put
    // another process in its place, and its wait must end with this one.
    ywCore::event_handle_t exitEvent;
    {
        std::lock_guard<std::recursive_mutex> lock(m_processLock);
        if (serverId.empty() || serverId == m_registeredServerId) return;
        // Without a process nothing is registered: the next start registers
        // with the server ID it finds.
        if (!m_processInfo) return;
        deviceId = m_deviceId;
        exitEvent = m_processInfo->GetExitEvent();
    }
    if (deviceId.empty() || m_registrationUpdating.exchange(true)) return;
    const std::weak_ptr<WorkerProcessController> weak = weak_from_this();
    m_manager.GetHost().SubmitWork(std::make_shared<ywCore::ThreadWorkFunc_t>(
        "WpRegistrationUpdate", [weak, deviceId, serverId, exitEvent](ywCore::event_handle_t) {
            const auto self = weak.lock();
            if (!self) return;
            se_exception_initializer guard;
            try {
                RunRegistrationUpdateHook();
                self->SendRegistrationUpdate(deviceId, serverId, exitEvent);
            }
            YW_GUARD_CATCH(guard)
            if (guard.size() != 0) {
                YW_LOG_WARN << self->Describe(false)
                            << ", registration update failed: " << guard.GetErrorText();
            }
            self->m_registrationUpdating.store(false);
        }));
}

void WorkerProcessController::SendRegistrationUpdate(const utf_string& deviceId,
                                                     const utf_string& serverId,
                                                     const ywCore::event_handle_t& exitEvent) {
    YW_LOG_INFO << Describe(false) << ", server device ID [" << serverId
                << "] is new to the plug-in, registering it again: deviceID [" << deviceId << "]";
    ywAsyncRpcCommon::TaskManager& tasks = m_manager.GetHost().GetSyncTaskManager();
    const auto callback = std::make_shared<RegisterCallback>(&tasks, deviceId, "wph_Register");
    ywAsyncRpcCommon::SendTaskScope scope(callback);
    tasks.Send(scope.GetTaskId(),
               tasks.CreateData(deviceId, RegistrationProperties(serverId), utf_string(),
                                ywAsyncRpcCommon::CPropertyMap()),
               ywAsyncRpcCommon::TaskManager::rtCreate);
    std::vector<ywCore::event_handle_t> events{callback->GetTaskCompletedEvent()};
    if (exitEvent) events.push_back(exitEvent);
    if (const auto shutdown = m_manager.GetShutdownEvent()) events.push_back(shutdown);
    const DWORD completed =
        ywCore::WaitForMultipleEvents(static_cast<DWORD>(events.size()), events.data(), false,
                                      m_manager.GetWaitRegisterTimeout());
    ywAsyncRpcCommon::SessionResults_t results;
    if (const auto& task = scope.GetTask()) task->GetData().GetReceivedResults(results, true);
    if (completed != 0 || !ywAsyncRpcCommon::TaskManager::ProcessResults(results)) {
        // The next wake-up of the manager tries again.
        YW_LOG_WARN << Describe(false) << ", registration update not completed, wait result ["
                    << completed << "], deviceID [" << deviceId << "]";
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_processLock);
    // A process started since has registered with the id of its own start.
    if (m_deviceId == deviceId) m_registeredServerId = serverId;
    YW_LOG_INFO << Describe(false) << ", registration updated: deviceID [" << deviceId
                << "], server device ID [" << serverId << "]";
}

// ---- launch ----

utf_string WorkerProcessController::MakeExecutablePath(const PluginManifest_t& manifest) const {
    const boost::filesystem::path file(manifest.fileName);
    if (file.has_root_directory()) return file.string();
    return (m_manager.GetHost().GetPluginsDirectory() / manifest.path / file).string();
}

utf_string WorkerProcessController::GetExecutablePath() const {
    return MakeExecutablePath(m_manifest);
}

std::vector<std::string> WorkerProcessController::MakeCommandLine(utf_string& text) const {
    std::vector<std::string> args;
    const auto add = [&args, &text](const utf_string& argument, const utf_string& shown) {
        args.push_back(argument);
        if (!text.empty()) text += ' ';
        text += shown;
    };
    const utf_string ep = "ep=" + m_manager.GetHost().GetLrpcEndpoint();
    add(ep, ep);
    const utf_string id = "id=" + GetDeviceID();
    add(id, id);
    const utf_string ipc = "ipc=" + m_manifest.ipcProtocol;
    add(ipc, ipc);
    bool namesLevel = false;
    if (!m_manifest.commandLineArguments.empty()) {
        utf_string error;
        const auto split = ywCore::SplitCommandLine(m_manifest.commandLineArguments, error);
        if (!error.empty()) {
            throw ywException(static_cast<DWORD>(-1),
                              "Create_Process - cannot parse command line arguments [" + error +
                                  "], cmdLineArgs [" + m_manifest.commandLineArguments + "]");
        }
        args.insert(args.end(), split.begin(), split.end());
        text += ' ' + m_manifest.commandLineArguments;
        namesLevel = NamesArgument(split, "loglevel");
    }
    if (!m_logFile.empty()) add("logfile=" + m_logFile, Quoted("logfile", m_logFile));
    // A plug-in logs at the agent's level unless its manifest names one; its
    // own configuration's logging section and the agent's level messages
    // change it from there.
    if (!namesLevel) {
        ywCore::logger* log = ywCore::logger::instance();
        const std::uint64_t level = log->is_enabled() ? log->get_log_levels() : 0;
        const utf_string argument = "loglevel=" + std::to_string(level);
        add(argument, argument);
    }
    if (m_debugBreak) add("/debugbreak", "/debugbreak");
    auto& provider = ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider();
    // A plug-in is put into FIPS mode only by an agent that runs in it.
    if (provider.fips && (m_manifest.fipsPaths.empty() || IsYes(m_manifest.fipsPaths))) {
        const utf_string modules = provider.get_modules_path();
        const utf_string cnf = provider.get_cnf_path();
        add("fipsmodulepath=" + modules, Quoted("fipsmodulepath", modules));
        add("fipscnf=" + cnf, Quoted("fipscnf", cnf));
    }
    return args;
}

ywnetsys::ExecProcInfo_ptr_t WorkerProcessController::LaunchWorkerProcess() {
    utf_string text;
    const std::vector<std::string> args = MakeCommandLine(text);
    const ywnetsys::ExecProcInfo_ptr_t info = StartWorkerProcess(GetExecutablePath(), args, text);
    SetProcessInfo(info);
    return info;
}

ywnetsys::ExecProcInfo_ptr_t WorkerProcessController::StartWorkerProcess(
    const utf_string& executable, const std::vector<std::string>& args,
    const utf_string& text) const {
    const utf_string directory = boost::filesystem::path(executable).parent_path().string();
    YW_LOG_INFO << Describe(false) << ", exe path [" << executable << "], working directory ["
                << directory << "]";
    CheckTrusted(executable);
    const auto setter = std::make_shared<ChildProcessLdPathSetter>(
        directory, Describe(false),
        ywAsyncRpcCommon::StartReportPath(zvIPC::MqBase::SocketFolder(), GetDeviceID()));
    const ywnetsys::ExecProcInfo_ptr_t info =
        ywnetsys::Create_Process(executable, args, directory.c_str(), setter, false);
    YW_LOG_INFO << Describe(false) << ", new process [" << info->GetPid()
                << "] was created with the following command line : [" << text << "].";
    return info;
}

void WorkerProcessController::KillPluginChildProcesses() {
    YW_LOG_VERBOSE << "method is not supported for this platform.";
}
