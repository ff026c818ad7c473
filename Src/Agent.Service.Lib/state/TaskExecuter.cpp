#include "Agent.Service.Lib/state/TaskExecuter.h"

#include <openssl/crypto.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <limits>

#include "Agent.Service.Lib/base/EventReports.h"
#include "Agent.Service.Lib/routing/PluginAsyncSendWork.h"
#include "Provision.Client.Lib/base/ExecutionMode.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskManager.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/directories.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/security/random.h"
#include "core/text/version.h"
#include "core/threading/Stopwatch.h"

namespace {

// The size of a configured number whatever its sign; the most negative one,
// whose size no 64-bit number holds, counts as the largest.
std::int64_t Magnitude(std::int64_t value) {
    if (value == std::numeric_limits<std::int64_t>::min()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return value < 0 ? -value : value;
}

}  // namespace

TaskExecuter::TaskExecuter()
    : m_scheduler("TE", 2, 36, 2147483647),
      m_schedulerSync("TEs", 1, 32, 2147483647),
      m_schedulerAsync("TEa", 1, 32, 2147483647),
      m_syncProcessor(*this),
      m_syncTaskManager(&m_syncProcessor, &m_schedulerSync),
      m_asyncProcessor(*this),
      m_asyncTaskManager(&m_asyncProcessor, &m_schedulerAsync),
      m_deferredErrors(30000),
      m_responseQueue(std::make_shared<ywAsyncRpcCommon::MessageResponseQueue>()),
      m_connectionController(std::make_shared<ConnectionController_t>(
          [this](const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t& client) {
              m_deferredErrors.Submit(client, DeferStartTimeout_s());
          })),
      m_workerProcessManager(std::make_shared<WorkerProcessManager>(*this)),
      // Throws std::runtime_error "could not convert calendar time to UTC
      // time" when the clock cannot be read as UTC.
      m_processStartTime(boost::posix_time::microsec_clock::universal_time()) {}

TaskExecuter::~TaskExecuter() = default;

// ---- lifecycle -------------------------------------------------------------

void TaskExecuter::Start() {
    YW_LOG_INFO << "ExecutionMode [" << ExecutionModeText(ExecutionMode()) << "], started flag ["
                << m_started.load() << "], StartWait_ms [" << m_startWaitMs.load() << "]";
    std::lock_guard<std::recursive_mutex> lock(m_lifecycleLock);
    if (m_started.load() != 0) {
        YW_LOG_WARN << "already started, ignored.";
        return;
    }
    ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider().initialize();
    ProcessPolicyRegistryImpl(false);
    m_scheduler.Start();
    const bool upgrade = ExecutionMode() == ProvisionClientLib::kExecutionModeUpgrade;
    if (!upgrade) KillPluginProcesses();
    m_syncTaskManager.Start(ywAsyncRpcCommon::TaskManager::ssAll);
    m_asyncTaskManager.Start(ywAsyncRpcCommon::TaskManager::ssAll);
    if (!upgrade) CreateHttpServerWork();
    auto pendingCAUpdate =
        std::make_shared<PendingCAUpdate>(zv::directories::GetProgramDirectory());
    pendingCAUpdate->Load();
    std::atomic_store(&m_pendingCAUpdate, std::move(pendingCAUpdate));
    CreateWork(true);
    ReportStarted();
    m_started.store(1);
    YW_LOG_INFO << "exiting";
}

DWORD TaskExecuter::Stop(DWORD timeoutMs) {
    YW_LOG_INFO << "initiated, ExecutionMode [" << ExecutionModeText(ExecutionMode())
                << "], timeout [" << timeoutMs << "], started flag [" << m_started.load() << "]";
    std::lock_guard<std::recursive_mutex> lock(m_lifecycleLock);
    ywCore::CountdownTimer_t countdown(timeoutMs);
    m_scheduler.ShutdownNoThrow(timeoutMs);
    StopAsyncClient();
    if (ExecutionMode() == ProvisionClientLib::kExecutionModeProvision) {
        ProvisionClientLib::ProvisionTaskExecuter::instance()->Stop(countdown.GetRemainingMs(0));
    }
    m_asyncTaskManager.Stop(countdown.GetRemainingMs(1000), ywAsyncRpcCommon::TaskManager::ssAll);
    m_syncTaskManager.Stop(countdown.GetRemainingMs(1000), ywAsyncRpcCommon::TaskManager::ssAll);
    // Last, once nothing is left to make clients: the clients given up or
    // still waiting out their start time, whose I/O threads may still be in
    // a handshake. None may run on into the process's exit.
    m_deferredErrors.StopAll();
    std::atomic_store(&m_pendingCAUpdate, PendingCAUpdate_ptr_t());
    YW_LOG_INFO << "completed in [" << countdown.GetElapsedSeconds() << "] seconds";
    return 0;
}

bool TaskExecuter::SetInteractive(bool interactive, DWORD startWaitMs) {
    m_startWaitMs.store(startWaitMs);
    return m_interactive.exchange(interactive ? 1 : 0) != 0;
}

bool TaskExecuter::ReadConfigFile(ywAsyncRpcCommon::CMapXml& document) {
    std::lock_guard<std::recursive_mutex> lock(m_configFileLock);
    return LoadConfigFile(GetConfigName(), document);
}

bool TaskExecuter::ProcessConfig() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    std::lock_guard<std::recursive_mutex> lock(m_configFileLock);
    // The filter armed by the post-upgrade step holds for this reading only,
    // also when the reading throws.
    std::shared_ptr<void> disarm(nullptr, [this](void*) { m_postUpgradeAddressFilter.store(0); });
    const utf_string status = DoPostUpgrade();
    ywAsyncRpcCommon::CMapXml document;
    const bool loaded = LoadConfigFile(GetConfigName(), document);
    if (loaded) ProcessConfigXml(document);
    if (!status.empty()) YW_LOG_INFO << "Upgrade status: " << status;
    return loaded;
}

PendingCAUpdate_ptr_t TaskExecuter::GetPendingCAUpdate() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    // Without the lifecycle lock: a websocket thread that reports a failing
    // certificate asks for the store while Stop holds that lock and waits for
    // the client loops' threads.
    return std::atomic_load(&m_pendingCAUpdate);
}

void TaskExecuter::SetAgentRunningMode(const FilterSessionFunc_t& filter) {
    YW_LOG_INFO << "HttpServer flag [" << m_httpServer.load() << "], filterSessionFunc ["
                << (filter ? 1 : 0) << "]";
    m_asyncTaskManager.CancelTasks(false, filter);
    m_syncTaskManager.CancelTasks(false, filter);
    StopAsyncClient();
    ResetConfig();
    ProcessConfig();
    CreateHttpServerWork();
    CreateWork(false);
    m_workerProcessManager->RefreshPluginsInfo();
    ReportStarted();
}

bool TaskExecuter::CreateWork(bool fullInit) {
    YW_LOG_INFO << "ExecutionMode [" << ExecutionModeText(ExecutionMode()) << "], fullInit ["
                << (fullInit ? 1 : 0) << "]";
    if (fullInit) {
        ProvisionClientLib::ClientsCleanupThreadFunc_t::Make(m_scheduler, m_deferredErrors);
        CreateMaintenanceWork();
    }
    switch (ExecutionMode()) {
        case ProvisionClientLib::kExecutionModeProvision:
            ForceFileLogging(true);
            CreateProvisionWork(FilterSessionFunc_t(), false);
            return false;
        case ProvisionClientLib::kExecutionModeUpgrade:
            ForceFileLogging(true);
            CreateUpgradeWork();
            return false;
        default:
            if (fullInit) InitialCleanup();
            CreateAsyncClient();
            return true;
    }
}

void TaskExecuter::CreateAsyncClient() {
    CheckCertificate(true);
    const utf_string deviceId = DeviceID();
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], HttpServer flag [" << m_httpServer.load()
                   << "]";
    StopAsyncClient();
    if (m_httpServer.load() == 0) {
        for (const auto& work : m_connectionController->StartClientLoops(*this, deviceId)) {
            SubmitWork(work);
        }
    }
}

void TaskExecuter::StopAsyncClient() {
    YW_SCOPE_TRACE(ywCore::logger::info);
    m_connectionController->StopClientLoops();
}

void TaskExecuter::CheckAsyncClient() {
    se_exception_initializer guard;
    try {
        const bool applicable =
            m_httpServer.load() == 0 && ExecutionMode() == ProvisionClientLib::kExecutionModeAgent;
        YW_LOG_VERBOSE << "applicable [" << (applicable ? 1 : 0) << "]";
        if (applicable &&
            m_connectionController->CheckFailedClientLoops(ClientPoll_ms() * 5 / 1000.0)) {
            CreateAsyncClient();
        }
    }
    YW_GUARD_CATCH(guard)
}

void TaskExecuter::SetProvisionRunningModeForTests(
    std::function<void(const FilterSessionFunc_t&)> mode) {
    std::lock_guard<std::mutex> lock(m_provisionLock);
    m_provisionRunningMode = std::move(mode);
}

void TaskExecuter::KillPluginProcesses() {
    YW_LOG_VERBOSE << "do not kill plugins flag [" << m_doNotKillPlugins.load()
                   << "], method is not supported for this platform.";
}

void TaskExecuter::ResetConfig() {
    YW_LOG_INFO << "was called";
    m_connectionController->ClearConnections();
}

void TaskExecuter::SetHttpServerPort(std::int64_t port) {
    std::lock_guard<std::recursive_mutex> lock(m_locationsLock);
    YW_LOG_INFO << "setting HttpServerPort to [" << port << "]";
    m_httpServerPort.store(port);
}

DWORD TaskExecuter::ProcessPolicyRegistryImpl(bool fullReset) {
    YW_LOG_INFO << "ExecutionMode [" << ExecutionModeText(ExecutionMode()) << "], fullReset flag ["
                << (fullReset ? 1 : 0) << "]";
    const std::int64_t mode = ExecutionMode();
    if (mode != ProvisionClientLib::kExecutionModeAgent &&
        mode != ProvisionClientLib::kExecutionModeProvision) {
        return 34;
    }
    std::lock_guard<std::recursive_mutex> lock(m_policyLock);
    return 34;
}

// ---- services --------------------------------------------------------------

void TaskExecuter::SubmitWork(const ywCore::threadwork_ptr_t& work) {
    m_scheduler.GetThreadpool().submitwork(work);
}

void TaskExecuter::ScheduleCommand(const ywCore::threadwork_ptr_t& work, double delaySeconds) {
    m_scheduler.AddAfter(work, delaySeconds);
}

ywCore::threadwork_ptr_t TaskExecuter::CreatePluginSendWork(
    const ywAsyncRpcCommon::AgentMessage_t& message, const MessageRoutingInfo_t& route,
    bool sendFailureResponse, bool ignoreNotConnected, const WorkerProcessProxy_t& proxy) {
    return std::make_shared<PluginAsyncSendWork>(*this, message, route, sendFailureResponse,
                                                 ignoreNotConnected, proxy);
}

void TaskExecuter::SetTaskHandlers(AgentTaskHandlerTable_t handlers) {
    std::lock_guard<std::mutex> lock(m_taskHandlersLock);
    m_taskHandlers = std::move(handlers);
}

IAgentTaskHandler_ptr_t TaskExecuter::FindTaskHandler(const utf_string& messageType) {
    AgentTaskHandlerFactory_t make;
    {
        std::lock_guard<std::mutex> lock(m_taskHandlersLock);
        const auto found = m_taskHandlers.find(messageType);
        if (found == m_taskHandlers.end()) return nullptr;
        make = found->second;
    }
    return make(*this);
}

ywCore::event_handle_t TaskExecuter::GetShutdownEvent() {
    return m_scheduler.GetThreadpool().GetShutdownEvent();
}

void TaskExecuter::ProcessSyncCall(ywAsyncRpcCommon::ServerManifestExchangeData_t& data,
                                   const ywAsyncRpcCommon::RpcCallContext_ptr_t& context) {
    if (ExecutionMode() == ProvisionClientLib::kExecutionModeProvision) {
        ProvisionClientLib::ProvisionQueueProcessor::instance()->ProcessSyncCall(data, context);
        return;
    }
    m_syncProcessor.ProcessSyncCall(data, context);
}

utf_string TaskExecuter::GetAgentVersion() {
    std::uint64_t packed = 0;
    ywCore::InitBuildVersion(packed);
    std::uint64_t found = 0;
    if (!ywCore::QueryFileVersion(found, zv::directories::GetProgramPath())) return "0.0.0.0";
    return ywCore::PackedVersionText(packed);
}

utf_string TaskExecuter::ExecutionModeDisplayName(std::int64_t mode) {
    switch (mode) {
        case ProvisionClientLib::kExecutionModeAgent:
            return "Zorvik Astrel Agent";
        case ProvisionClientLib::kExecutionModeProvision:
            return "Zorvik Astrel Agent (provisioning)";
        case ProvisionClientLib::kExecutionModeUpgrade:
            return "Zorvik Astrel Update Agent";
        default:
            return "Zorvik Astrel Agent (unknown mode)";
    }
}

utf_string TaskExecuter::ExecutionModeText(std::int64_t mode) {
    return std::to_string(mode) + " = " + ProvisionClientLib::ExecutionModeToString(mode);
}

void TaskExecuter::ReportStarted() {
    ReportInfoEvent(GetExecutionModeName() + " [" + GetAgentVersion() +
                    "] was started, built with OpenSSL version [" +
                    OpenSSL_version(OPENSSL_VERSION) + "]");
}

void TaskExecuter::ReportStopped() {
    ReportInfoEvent(GetExecutionModeName() + " [" + GetAgentVersion() + "] was stopped");
}

void TaskExecuter::ForceFileLogging(bool force) {
    ywCore::logger* log = ywCore::logger::instance();
    if (!force && !log->is_enabled()) return;
    log->set_log_options(1);
    log->set_log_levels(0x1D);
    log->set_max_filesize(30);
    log->set_max_logfiles_per_process(10);
    log->set_enabled(true);
}

void TaskExecuter::ReportInfoEvent(const utf_string& text) {
    AgentEventReports::ReportInfoEvent(text);
}

void TaskExecuter::ReportWarningEvent(const utf_string& text) {
    AgentEventReports::ReportWarningEvent(text);
}

void TaskExecuter::ReportErrorEvent(const utf_string& text) {
    AgentEventReports::ReportErrorEvent(text);
}

// ---- accessors ---------------------------------------------------------------

long TaskExecuter::ReconnectTimeout_ms() const {
    return static_cast<long>(
        ywCore::RandomizeValue(static_cast<DWORD>(m_reconnectTimeout_ms.load())));
}

long TaskExecuter::MaxSendQueueLength() const {
    return static_cast<long>(Magnitude(m_maxSendQueueLength.load()));
}

double TaskExecuter::DeferConnectionTimeout_s() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_deferConnectionTimeout_s;
}

double TaskExecuter::DeferStartTimeout_s() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_deferStartTimeout_s;
}

double TaskExecuter::MaintenancePeriod_s() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_maintenancePeriod_s;
}

long TaskExecuter::ConcurrentInstallerDelay_ms() const {
    return static_cast<long>(Magnitude(m_concurrentInstallerDelay_ms.load()));
}

std::pair<bool, double> TaskExecuter::IsAgentUpdaterAllowed() const {
    const ProvisionClientLib::UpdaterSession::Result_t result =
        m_updaterSession.IsAgentUpdaterAllowed(
            boost::posix_time::milliseconds(ConcurrentInstallerDelay_ms()));
    return {result.first, static_cast<double>(result.second.total_microseconds()) / 1e6};
}

ywCore::securestring TaskExecuter::GetSharedSecret() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_sharedSecret;
}

bool TaskExecuter::HasSharedSecret() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_sharedSecret.size() != 0;
}

ProvisionClientLib::OpenSSLSettings TaskExecuter::GetOpenSSLSettings() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_openSSLSettings;
}

ywAsyncRpcCommon::ProxyInfo_t TaskExecuter::GetProxyInfo() const {
    std::lock_guard<std::recursive_mutex> lock(m_locationsLock);
    return m_proxyInfo;
}

TaskExecuter::Policies_t TaskExecuter::GetPolicies() const {
    std::lock_guard<std::recursive_mutex> lock(m_policyLock);
    return m_policies;
}

std::size_t TaskExecuter::PolicyCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_policyLock);
    return m_policies.size();
}

utf_string TaskExecuter::InstallerPath() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_installerPath;
}

utf_string TaskExecuter::InstallPath() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_installPath;
}

std::map<utf_string, utf_string> TaskExecuter::GetPackagingInfo() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_packagingInfo;
}

utf_string TaskExecuter::GetLocation(const utf_string& key) const {
    std::lock_guard<std::recursive_mutex> lock(m_locationsLock);
    const auto it = m_locations.find(key);
    return it == m_locations.end() ? utf_string() : it->second;
}

std::vector<double> TaskExecuter::GetUpdateTimer() const {
    std::lock_guard<std::recursive_mutex> lock(m_locationsLock);
    return {m_updateFirstRetryTime, m_updateMaxTimeout, m_updateMultiplier};
}
