#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/message/DeviceId.h"
#include "Provision.Client.Lib/provisioning/ProvisionClientWork.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskManager.h"
#include "Provision.Client.Lib/provisioning/RequestProvisionWork.h"
#include "Provision.Client.Lib/tls/TlsProvider.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/errors/ErrorText.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/security/random.h"
#include "core/text/lessiPred.h"
#include "core/threading/Stopwatch.h"

namespace ProvisionClientLib {

namespace {

constexpr DWORD kMinStopMs = 1000;
constexpr auto kLoopReplacePause = std::chrono::milliseconds(500);
constexpr auto kStopPause = std::chrono::milliseconds(500);

utf_string Hex(std::uint64_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

}  // namespace

ProvisionTaskExecuter::ProvisionTaskExecuter()
    : m_scheduler("ProvTE", 2, 32, 2147483647),
      m_deferredErrorClients(30000),
      m_provisionWorkCounter(std::make_shared<ywCore::AtomicCounter_t>()),
      m_attempt(static_cast<IProvisionAttempt*>(this), [](IProvisionAttempt*) {}) {
    // The queue processor is made only by Start (its thread starts with
    // it), but at process exit it must go after this executer, whose task
    // manager is registered with it: its clean-up is listed first, so that
    // it runs last.
    ywCore::RegisterSingletonCleanup(&ywCore::singleton<ProvisionQueueProcessor>::destroy);
    // The clients this executer stops in its destructor were made with the
    // process's OpenSSL provider (in FIPS mode, its own library context), so
    // the provider must go after the executer: made here, its clean-up is
    // listed before the executer's and runs after it. Making it loads
    // nothing.
    TlsProvider::instance();
}

ProvisionTaskExecuter::~ProvisionTaskExecuter() {
    // From here on, what still reports (a provisioning task dropped with the
    // task manager, a request work ending) finds no executer.
    m_attempt.reset();
    StopAsyncClient();
    m_deferredErrorClients.StopAll();
    if (ProvisionTaskManager* taskManager = ExistingTaskManager()) {
        taskManager->Stop(kMinStopMs, ywAsyncRpcCommon::TaskManager::ssAll);
    }
    m_scheduler.ShutdownNoThrow(kMinStopMs);
    // The distribution info was part of the provisioning settings: a new
    // executer starts without it, as it did when the executer held it.
    AgentDistro::SetInfo({});
}

// ---- lifecycle and client loop ------------------------------------------

void ProvisionTaskExecuter::Start(bool httpServer, long port) {
    YW_LOG_INFO << "httpServer flag [" << (httpServer ? 1 : 0) << "], httpServerPort [" << port
                << "], started flag [" << (m_started.load() ? 1 : 0) << "]";
    std::lock_guard<std::recursive_mutex> lock(m_startStopLock);
    // A new run starts without the refusal of an earlier one.
    m_trust.ClearRefusal();
    SetConnectionFailure(utf_string());
    if (m_started.load()) return;
    TlsProvider::instance()->GetProvider().initialize();
    SetHttpServer(httpServer, port);
    GetTaskManager().Start(ywAsyncRpcCommon::TaskManager::ssAll);
    ClientsCleanupThreadFunc_t::Make(m_scheduler, m_deferredErrorClients);
    m_started.store(true);
}

DWORD ProvisionTaskExecuter::Stop(DWORD timeoutMs) {
    YW_LOG_INFO << "initiated, timeout [" << timeoutMs << "], started flag ["
                << (m_started.load() ? 1 : 0) << "]";
    std::lock_guard<std::recursive_mutex> lock(m_startStopLock);
    const ywCore::CountdownTimer_t countdown(timeoutMs);
    {
        std::lock_guard<std::recursive_mutex> provision(m_provisionLock);
        m_provisionFiles.clear();
    }
    // A task manager never made has nothing to stop: making it here would
    // only start the queue processor's thread.
    if (ProvisionTaskManager* taskManager = ExistingTaskManager()) {
        taskManager->Stop(countdown.GetRemainingMs(kMinStopMs),
                          ywAsyncRpcCommon::TaskManager::ssAll);
    }
    // The clients given up or still waiting out their keep time hold I/O
    // threads, which may still be in a handshake: none may run on into the
    // process's exit, and the executer lives until then.
    m_deferredErrorClients.StopAll();
    std::this_thread::sleep_for(kStopPause);
    m_started.store(false);
    YW_LOG_INFO << "completed in [" << countdown.GetElapsedSeconds() << "] seconds";
    return 0;
}

std::pair<bool, long> ProvisionTaskExecuter::SetHttpServer(bool httpServer, long port) {
    const bool previousFlag = m_httpServerMode.exchange(httpServer);
    const long previousPort = m_httpServerPort.exchange(port);
    YW_LOG_INFO << "httpServer flag [" << (m_httpServerMode.load() ? 1 : 0) << "] ("
                << (httpServer ? 1 : 0) << " -> " << (previousFlag ? 1 : 0) << "), httpServerPort ["
                << m_httpServerPort.load() << "] (" << port << " -> " << previousPort << ")";
    return {previousFlag, previousPort};
}

void ProvisionTaskExecuter::CreateAsyncClient(const utf_string& deviceId,
                                              const utf_string& clientId) {
    const bool noSsl = !ywCertMgmt::clientcertificatecache::instance()->hascertificates();
    YW_LOG_INFO << "deviceID [" << deviceId << "], clientID [" << clientId << "], nossl flag ["
                << (noSsl ? 1 : 0) << "], HTTP Server [" << (m_httpServerMode.load() ? 1 : 0)
                << "]";
    m_useClientCertificate.store(
        ywCertMgmt::clientcertificatecache::instance()->CheckCertificate(deviceId, noSsl, false));
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    m_deviceId = deviceId;
    m_clientId = ywAsyncRpcCommon::GetDefaultConnectDeviceID(
        zv::uuid::ToText(zv::uuid::Generate()), ywAsyncRpcCommon::kProvisioningDeviceSuffix);
    std::shared_ptr<ProvisionClientWork> previous;
    previous.swap(m_clientWork);
    if (previous) previous->RequestStop(false);
    if (!m_httpServerMode.load()) {
        YW_LOG_VERBOSE << "device ID [" << m_deviceId << "], client ID [" << m_clientId << "]";
        m_clientWork = std::make_shared<ProvisionClientWork>(*this, m_clientId);
        m_scheduler.GetThreadpool().submitwork(m_clientWork);
    }
    // The old loop's last exchange may still be on its way out.
    if (previous) std::this_thread::sleep_for(kLoopReplacePause);
}

void ProvisionTaskExecuter::StopAsyncClient() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    if (m_clientWork) m_clientWork->RequestStop(false);
}

void ProvisionTaskExecuter::ClearAsyncClient() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    m_clientWork.reset();
}

// ---- provisioning attempt -------------------------------------------------

void ProvisionTaskExecuter::ResetProvision() {
    m_provisionCompleteEvent.reset();
    m_provisionErrorEvent.reset();
    m_provisionState.store(kStateRunning);
    m_provisionCode.store(0);
    std::lock_guard<std::recursive_mutex> lock(m_provisionLock);
    m_provisionResults.clear();
    m_provisionFiles.clear();
    m_errorText.clear();
}

bool ProvisionTaskExecuter::CreateRequestProvisionWork(std::size_t waitLoops, DWORD connectWaitMs,
                                                       ywCore::event_handle_t wakeupEvent) {
    YW_LOG_INFO << "wait loops number [" << waitLoops << "], connect wait [" << connectWaitMs
                << "] ms, wakeup event [0x"
                << Hex(reinterpret_cast<std::uintptr_t>(wakeupEvent.get())) << "]";
    const ywCore::CountdownTimer_t countdown(connectWaitMs);
    const bool httpServer = m_httpServerMode.load();
    // The wait for clients ends on a failed server call and, when the caller
    // gives one, on its wake-up event: a run the agent's stop wakes must not
    // sit out the rest of its step here.
    ywCore::manualresetevent ended;
    ywCore::manualresetevent finished;
    std::thread watcher;
    if (wakeupEvent) {
        const ywCore::event_handle_t handles[3] = {m_provisionErrorEvent.GetHandle(), wakeupEvent,
                                                   finished.GetHandle()};
        watcher = std::thread([handles, &ended] {
            ywCore::WaitForMultipleEvents(3, handles, false, INFINITE);
            ended.set();
        });
    }
    struct WatcherEnd {
        ywCore::manualresetevent& finished;
        std::thread& watcher;
        ~WatcherEnd() {
            finished.set();
            if (watcher.joinable()) watcher.join();
        }
    } watcherEnd{finished, watcher};
    const ywCore::event_handle_t endEvent =
        wakeupEvent ? ended.GetHandle() : m_provisionErrorEvent.GetHandle();
    using ywAsyncRpcCommon::QueueProcessor;
    QueueProcessor::FindClient_t finder;
    if (httpServer) {
        finder = [](const QueueProcessor::ConnectedClients_t& clients) {
            for (const auto& client : clients) {
                if (zv::string::iequal(ywAsyncRpcCommon::GetDeviceIDSuffix(client.first),
                                       ywAsyncRpcCommon::kProvisioningDeviceSuffix)) {
                    return std::make_pair(true, client.first);
                }
            }
            return std::make_pair(false, utf_string());
        };
    }
    QueueProcessor& processor = *GetTaskManager().GetQueueProcessor();
    for (std::size_t pass = 1; waitLoops != 0; ++pass) {
        ResetProvision();
        const DWORD remaining = countdown.GetRemainingMs(kMinConnectWaitMs);
        QueueProcessor::ConnectedClients_t clients;
        processor.WaitConnectedClients(clients, finder, remaining, endEvent);
        if (wakeupEvent && ywCore::WaitForSingleEvent(wakeupEvent, 0) == 0) {
            // Woken: the caller's own wait tells it so; no outcome is recorded.
            YW_LOG_INFO << "wakeup event was signalled while waiting for clients";
            return false;
        }
        if (httpServer) {
            const auto found = finder(clients);
            if (found.first) {
                SubmitRequestProvisionWork(found.second, remaining);
                return true;
            }
        } else if (!clients.empty()) {
            for (const auto& client : clients) SubmitRequestProvisionWork(client.first, remaining);
            return true;
        }
        if (pass >= waitLoops) break;
    }
    YW_LOG_WARN << "no clients were connected, used timeout [" << connectWaitMs << "] ms";
    m_provisionState.store(kStateNoClient);
    m_provisionCompleteEvent.set();
    return false;
}

void ProvisionTaskExecuter::SubmitRequestProvisionWork(const utf_string& deviceId,
                                                       DWORD timeoutMs) {
    AutoAtomicCounter_sp_t counter(m_provisionWorkCounter);
    auto callback = std::make_shared<RequestProvisionCallback>(&GetTaskManager(), deviceId);
    auto work = std::make_shared<RequestProvisionWork>(callback, counter, timeoutMs, m_attempt);
    m_scheduler.GetThreadpool().submitwork(work);
}

DWORD ProvisionTaskExecuter::WaitAny(std::vector<ywCore::event_handle_t> handles, DWORD timeoutMs,
                                     const ywCore::event_handle_t& cancelEvent) {
    handles.push_back(m_scheduler.GetThreadpool().GetShutdownEvent());
    if (cancelEvent) handles.push_back(cancelEvent);
    YW_LOG_VERBOSE << "handle count [" << handles.size() << "], timeout [" << timeoutMs << "] ms";
    return ywCore::WaitForMultipleEvents(static_cast<DWORD>(handles.size()), handles.data(), false,
                                         timeoutMs);
}

DWORD ProvisionTaskExecuter::Wait(DWORD timeoutMs, ywCore::event_handle_t cancelEvent) {
    const ywCore::BestResStopwatch stopwatch(true);
    const DWORD result =
        WaitAny({m_provisionCompleteEvent.GetHandle(), m_provisionErrorEvent.GetHandle()},
                timeoutMs, cancelEvent);
    YW_LOG_INFO << "returns with error code [" << result << "] after [" << stopwatch.Elapsed()
                << "] sec.";
    return result;
}

DWORD ProvisionTaskExecuter::WaitProvisionWork(DWORD timeoutMs,
                                               ywCore::event_handle_t cancelEvent) {
    const ywCore::BestResStopwatch stopwatch(true);
    const DWORD result = WaitAny({m_provisionWorkCounter->GetZeroEvent()}, timeoutMs, cancelEvent);
    YW_LOG_INFO << "provision work counter [" << m_provisionWorkCounter->get()
                << "], returns with error code [" << result << "] after [" << stopwatch.Elapsed()
                << "] sec.";
    return result;
}

void ProvisionTaskExecuter::SignalProvisionEvent(DWORD state,
                                                 const ywAsyncRpcCommon::param_map_t& results,
                                                 const ProvisionFiles_t& files) {
    YW_LOG_INFO << "provision code [0x" << Hex(state) << "], messages [" << results.size()
                << "], files [" << files.size() << "]";
    std::lock_guard<std::recursive_mutex> lock(m_provisionLock);
    if (m_provisionState.load() == 0) {
        YW_LOG_WARN << "provision outcome already recorded [0x0], ignoring [0x" << Hex(state)
                    << "]";
        return;
    }
    m_provisionState.store(state);
    m_provisionResults = results;
    m_provisionFiles = files;
    m_provisionCompleteEvent.set();
}

void ProvisionTaskExecuter::OnRpcException(const utf_char* context, HRESULT code,
                                           se_exception_initializer* guard) {
    utf_string text = "Error code [0x" + Hex(static_cast<std::uint64_t>(code)) + "], context [" +
                      (context ? context : "") + "]";
    if (guard) text += " : " + guard->GetErrorText();
    YW_LOG_VERBOSE << text;
    std::lock_guard<std::recursive_mutex> lock(m_provisionLock);
    // The server usually drops the connection once it has provisioned the
    // agent; that failure must not turn a recorded success into an error,
    // and it is the usual end of a provisioning, not a warning.
    if (m_provisionState.load() == 0) {
        YW_LOG_INFO << "provision outcome already recorded [0x0], ignoring connection failure [0x"
                    << Hex(static_cast<std::uint64_t>(code)) << "]";
        return;
    }
    m_provisionCode.store(code);
    m_errorText = text;
    m_provisionErrorEvent.set();
}

std::size_t ProvisionTaskExecuter::GetProvisionResults(ywAsyncRpcCommon::param_map_t& results) {
    std::lock_guard<std::recursive_mutex> lock(m_provisionLock);
    results = m_provisionResults;
    return results.size();
}

ProvisionFiles_t ProvisionTaskExecuter::GetProvisionFiles() {
    std::lock_guard<std::recursive_mutex> lock(m_provisionLock);
    return m_provisionFiles;
}

utf_string ProvisionTaskExecuter::GetErrorText() {
    std::lock_guard<std::recursive_mutex> lock(m_provisionLock);
    return m_errorText;
}

// ---- settings ---------------------------------------------------------------

void ProvisionTaskExecuter::SetConfigName(const utf_string& name) {
    YW_LOG_INFO << "config file name [" << name << "]";
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    m_configName = name;
}

utf_string ProvisionTaskExecuter::GetConfigName() {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_configName;
}

void ProvisionTaskExecuter::SetProvisionId(const utf_string& id) {
    YW_LOG_INFO << "Provision Id [" << id << "]";
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    m_provisionId = id;
}

utf_string ProvisionTaskExecuter::ProvisionId() {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    YW_LOG_INFO << "Provision Id [" << m_provisionId << "]";
    return m_provisionId;
}

void ProvisionTaskExecuter::SetSharedSecret(const ywCore::securestring& secret) {
    YW_LOG_INFO << "called";
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    m_sharedSecret = secret;
}

ywCore::securestring ProvisionTaskExecuter::GetSharedSecret() {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_sharedSecret;
}

void ProvisionTaskExecuter::SetProxyInfo(const ywAsyncRpcCommon::ProxyInfo_t& proxy) {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    m_proxy = proxy;
}

ywAsyncRpcCommon::ProxyInfo_t ProvisionTaskExecuter::GetProxyInfo() {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_proxy;
}

void ProvisionTaskExecuter::SetCredential(const std::shared_ptr<ywCore::credential>& credential) {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    m_credential = credential;
}

std::shared_ptr<ywCore::credential> ProvisionTaskExecuter::GetCredential() {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_credential;
}

void ProvisionTaskExecuter::SetOpenSSLSettings(const OpenSSLSettings& settings) {
    TlsProvider::instance()->SetOpenSSLSettings(settings);
}

OpenSSLSettings ProvisionTaskExecuter::GetOpenSSLSettings() {
    return TlsProvider::instance()->GetOpenSSLSettings();
}

zv::crypt::ossl::Provider& ProvisionTaskExecuter::GetProvider() {
    return TlsProvider::instance()->GetProvider();
}

void ProvisionTaskExecuter::SetAgentDistroInfo(const ywAsyncRpcCommon::param_map_t& info) {
    AgentDistro::SetInfo(info);
}

ywAsyncRpcCommon::param_map_t ProvisionTaskExecuter::GetAgentDistroInfo() {
    return AgentDistro::GetInfo();
}

utf_string ProvisionTaskExecuter::GetAgentDistro(const utf_string& defaultDistro) {
    return AgentDistro::Get(defaultDistro);
}

utf_string ProvisionTaskExecuter::GetDeviceID() {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_deviceId;
}

utf_string ProvisionTaskExecuter::GetClientId() {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_clientId;
}

ProvisionClientSettings ProvisionTaskExecuter::GetClientSettings() {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    ProvisionClientSettings settings;
    settings.clientId = m_clientId;
    settings.proxy = m_proxy;
    settings.useClientCertificate = m_useClientCertificate.load();
    return settings;
}

double ProvisionTaskExecuter::GetClientDisposeDelay() {
    return m_clientDisposeDelay;
}

double ProvisionTaskExecuter::GetNewClientDisposeDelay() {
    return m_newClientDisposeDelay;
}

DWORD ProvisionTaskExecuter::GetClientPoll_ms() {
    return m_clientPollMs;
}

DWORD ProvisionTaskExecuter::GetReconnectTimeout_ms() {
    return ywCore::RandomizeValue(m_reconnectTimeoutMs);
}

long ProvisionTaskExecuter::GetBandwidth() {
    return m_sendBandwidth;
}

long ProvisionTaskExecuter::GetReceiveBandwidth() {
    return m_receiveBandwidth;
}

// ---- owned objects ------------------------------------------------------------

ProvisionTaskManager* ProvisionTaskExecuter::ExistingTaskManager() {
    std::lock_guard<std::mutex> lock(m_taskManagerLock);
    return m_taskManager.get();
}

ProvisionTaskManager& ProvisionTaskExecuter::GetTaskManager() {
    std::lock_guard<std::mutex> lock(m_taskManagerLock);
    if (!m_taskManager) {
        ProvisionQueueProcessor* processor = ProvisionQueueProcessor::instance();
        processor->SetBandwidths(GetBandwidth(), GetReceiveBandwidth());
        m_taskManager = std::make_unique<ProvisionTaskManager>(processor, &m_scheduler, m_attempt);
    }
    return *m_taskManager;
}

}  // namespace ProvisionClientLib
