#include "Agent.Service.Lib/service/AgentRpcService.h"

#include <boost/algorithm/string/erase.hpp>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "Agent.Service.Lib/handlers/AgentHandlerTable.h"
#include "Agent.Service.Lib/httpserver/server_control.h"
#include "Agent.Service.Lib/ipc/RpcServerProxy.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Provision.Client.Lib/base/ExecutionMode.h"
#include "core/errors/ErrorText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/DebugConsole.h"
#include "core/logging/logsite.h"
#include "core/threading/Stopwatch.h"

namespace {

constexpr const utf_char* kIpcProtocol = "ipc_mq_v1";

utf_string Hex(std::uint64_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

}  // namespace

// ---- AgentRpcServiceBase: service thread and lifecycle ----------------------

AgentRpcServiceBase::AgentRpcServiceBase() : m_thread(this), m_started(false) {}

AgentRpcServiceBase::~AgentRpcServiceBase() = default;

AgentRpcServiceBase::MyThread::~MyThread() {
    // The thread runs this object's Run: it must end while this class is whole.
    StopThread(30000);
}

void AgentRpcServiceBase::Start(bool interactive, DWORD timeoutMs) {
    YW_LOG_INFO << "interactive [" << (interactive ? 1 : 0) << "], timeout [" << timeoutMs
                << "] ms";
    TaskExecuter* executer = TaskExecuter::instance();
    executer->SetInteractive(interactive, timeoutMs);
    if (m_pluginKillingDisabled.load() != 0) {
        YW_LOG_WARN << "disabling killing of agent plugins";
        executer->DisablePluginKilling();
    }
    // Before the configuration is read: its secrets are then read under the
    // key they are enciphered with.
    executer->EncipherClearSecrets();
    ProcessConfig();
    m_started.reset();
    TakeStartFailure();
    ywCore::logger::instance()->watch_first_error();
    m_thread.StartThread();
    const ywCore::event_handle_t handles[] = {m_started.GetHandle(), m_thread.GetShutdownEvent()};
    const DWORD result = ywCore::WaitForMultipleEvents(2, handles, false, timeoutMs);
    const utf_string firstError = ywCore::logger::instance()->take_first_error();
    const utf_string failure = TakeStartFailure();
    if (result == 0) return;
    // What made the start fail goes before the wait's own line, on the
    // console too: the operator should not need a verbose log to see it.
    // The first error logged names the cause best (the failure that ended
    // the service thread may be one it led to); without one, that failure.
    const utf_string cause = firstError.empty() ? failure : firstError;
    if (!cause.empty()) {
        const utf_string line = "the agent service failed to start: " + cause;
        YW_LOG_ERROR << line;
        ywCore::DebugConsole::instance()->Write((line + "\n").c_str(), true);
    }
    const utf_string text = "failed to wait [" + std::to_string(timeoutMs) +
                            "] ms for service to start, wait code [" + std::to_string(result) + "]";
    YW_LOG_ERROR << text;
    throw w32_exception(text, 0xFFFFFFFF);
}

void AgentRpcServiceBase::ProcessCommandLine() {
    YW_LOG_INFO << "entering";
    throw w32_exception("virtual void AgentRpcServiceBase::ProcessCommandLine()", 6);
}

void AgentRpcServiceBase::WorkImpl() {
    se_exception_initializer guard;
    ywCore::CountdownTimer_t countdown(static_cast<DWORD>(30000));
    try {
        YW_LOG_INFO << "entering, timeout [" << countdown.GetRemainingMs(0) << "] ms";
        HRESULT result = -1;
        StartCommon(countdown.GetRemainingMs(0), &result);
        if (result != 0) {
            YW_LOG_ERROR << "failed";
            throw w32_exception("failed", static_cast<DWORD>(result));
        }
        CreateAliveMutex(countdown.GetRemainingMs(0), 1000, nullptr);
        {
            // A stop that came first has already stopped the manager: its
            // plug-ins would start in a process that is ending.
            std::lock_guard<std::recursive_mutex> stopLock(m_stopLock);
            if (m_stopRequested.load() == 0)
                TaskExecuter::instance()->GetWorkerProcessManager().Start();
        }
        m_started.set();
        if (m_stopRequested.load() == 0) {
            if (RpcServerPtr_t server = GetRpcServer()) server->WaitForShutdown();
        }
        SetRpcServer(nullptr);
        SetHttpServer(nullptr);
        StopCommon(30000, nullptr);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        YW_LOG_WARN << "failed [0x" << Hex(guard.GetErrorCode()) << "] : " << guard.GetErrorText();
        RecordStartFailure(guard.GetErrorCode(), guard.GetErrorText());
    }
    m_started.reset();
    YW_LOG_INFO << "exiting, running time [" << countdown.GetElapsedSeconds() << "] sec(s)";
}

void AgentRpcServiceBase::RecordStartFailure(DWORD code, const utf_string& text) {
    std::lock_guard<std::mutex> guard(m_startFailureLock);
    if (m_startFailure.empty()) m_startFailure = text + ", error [0x" + Hex(code) + "]";
}

utf_string AgentRpcServiceBase::TakeStartFailure() {
    std::lock_guard<std::mutex> guard(m_startFailureLock);
    utf_string failure;
    failure.swap(m_startFailure);
    return failure;
}

void AgentRpcServiceBase::StartCommon(DWORD waitMs, HRESULT* result) {
    YW_LOG_INFO << "wait_ms [" << waitMs << "]";
    se_exception_initializer guard;
    try {
        StartRpcServer();
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) RecordStartFailure(guard.GetErrorCode(), guard.GetErrorText());
    if (result) *result = static_cast<HRESULT>(guard.GetErrorCode());
    YW_LOG_INFO << "returns [0x" << Hex(guard.GetErrorCode()) << "]";
}

void AgentRpcServiceBase::StopCommon(DWORD waitMs, HRESULT* result) {
    YW_LOG_INFO << "wait_ms [" << waitMs << "]";
    se_exception_initializer guard;
    try {
        StopImpl();
        TaskExecuter::instance()->Stop(waitMs);
    }
    YW_GUARD_CATCH(guard)
    if (result) *result = static_cast<HRESULT>(guard.GetErrorCode());
    YW_LOG_INFO << "returns [0x" << Hex(guard.GetErrorCode()) << "]";
}

void AgentRpcServiceBase::StopImpl() {
    se_exception_initializer guard;
    try {
        YW_LOG_INFO << "called";
        StopRpcServer();
        StopHttpServer();
        YW_LOG_INFO << "call completed";
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        YW_LOG_INFO << "failed [0x" << Hex(guard.GetErrorCode()) << "] : " << guard.GetErrorText();
        ywCore::DebugConsole::instance()->Write(guard.GetErrorText().c_str(), false);
    }
}

void AgentRpcServiceBase::SelfStop() {
    YW_LOG_INFO << "called";
    StopImpl();
}

DWORD AgentRpcServiceBase::Stop(DWORD timeoutMs) {
    YW_LOG_INFO << "timeout [" << timeoutMs << "] ms";
    ywCore::CountdownTimer_t countdown(timeoutMs);
    StopCommon(countdown.GetRemainingMs(1000), nullptr);
    const DWORD result = m_thread.StopThread(countdown.GetRemainingMs(1000));
    YW_LOG_INFO << "returns [" << result << "], elapsed [" << countdown.GetElapsedSeconds()
                << "] s";
    return result;
}

DWORD AgentRpcServiceBase::Wait(DWORD timeoutMs) {
    YW_LOG_INFO << "timeout [0x" << Hex(timeoutMs) << "] ms";
    const ywCore::event_handle_t handles[] = {m_thread.GetShutdownEvent()};
    const DWORD result = ywCore::WaitForMultipleEvents(1, handles, false, timeoutMs);
    YW_LOG_INFO << "returns [0x" << Hex(result) << "]";
    return result;
}

// ---- configuration, endpoints, servers --------------------------------------

void AgentRpcServiceBase::SetDeviceIdOverride(utf_string deviceId) {
    YW_LOG_WARN << "device ID [" << deviceId << "]";
    m_deviceIdOverride = std::move(deviceId);
}

void AgentRpcServiceBase::DisablePluginKilling() {
    YW_LOG_WARN << "called";
    m_pluginKillingDisabled.store(1);
}

void AgentRpcServiceBase::ProcessConfig() {
    YW_LOG_INFO << "deviceIdOverride [" << m_deviceIdOverride << "]";
    TaskExecuter* executer = TaskExecuter::instance();
    // The agent state keeps the override, so that later readings of the
    // configuration keep the identity the endpoint is built from.
    executer->SetDeviceIdOverride(m_deviceIdOverride);
    executer->ProcessConfig();
    if (!m_deviceIdOverride.empty()) TaskExecuter::SetDeviceID(m_deviceIdOverride);
    const utf_string deviceId = executer->ExecutionMode() == ProvisionClientLib::kExecutionModeAgent
                                    ? executer->DeviceID()
                                    : utf_string();
    m_lrpcEndpoint = AgentRpcService::EpFromDeviceID(deviceId);
    YW_LOG_INFO << "LRPC endpoint [" << m_lrpcEndpoint << "]";
}

void AgentRpcServiceBase::StartRpcServer() {
    YW_LOG_INFO << "entering";
    TaskExecuter::instance()->SetTaskHandlers(AgentHandlerTable());
    TaskExecuter::instance()->Start();
    try {
        RpcServerPtr_t server = MakeRpcServer();
        server->Start(false);
        SetRpcServer(server);
        YW_LOG_INFO << "exiting";
    } catch (...) {
        m_stopRequested.exchange(1);
        TaskExecuter::instance()->Stop(5000);
        if (RpcServerPtr_t previous = SetRpcServer(nullptr)) previous->Stop();
        throw;
    }
}

RpcServerPtr_t AgentRpcServiceBase::MakeRpcServer() const {
    RpcServers_t servers;
    AddRpcServers(servers);
    YW_LOG_INFO << "servers number [" << servers.size() << "]";
    if (servers.size() == 1) return servers.front();
    // Several protocols are served through one proxy in front of them.
    if (servers.size() > 1) return std::make_shared<RpcServerProxy>(servers);
    YW_LOG_ERROR << "failed to create server";
    throw w32_exception("failed to create server", 6);
}

void AgentRpcServiceBase::AddRpcServers(RpcServers_t& servers) const {
    servers.push_back(std::make_shared<LocalIpcServer>(kIpcProtocol));
}

void AgentRpcServiceBase::StopRpcServer() {
    YW_LOG_INFO << "entering";
    m_stopRequested.exchange(1);
    std::lock_guard<std::recursive_mutex> stopLock(m_stopLock);
    TaskExecuter::instance()->GetWorkerProcessManager().Stop(30000);
    {
        std::shared_ptr<ywAsyncRpcCommon::AliveMutex> alive;
        {
            std::lock_guard<std::recursive_mutex> lock(m_serverLock);
            alive.swap(m_aliveMutex);
        }
    }
    if (RpcServerPtr_t previous = SetRpcServer(nullptr)) previous->Stop();
}

RpcServerPtr_t AgentRpcServiceBase::GetRpcServer() {
    std::lock_guard<std::recursive_mutex> lock(m_serverLock);
    return m_rpcServer;
}

HttpServerPtr_t AgentRpcServiceBase::GetHttpServer() {
    std::lock_guard<std::recursive_mutex> lock(m_serverLock);
    return m_httpServer;
}

RpcServerPtr_t AgentRpcServiceBase::SetRpcServer(RpcServerPtr_t server) {
    std::lock_guard<std::recursive_mutex> lock(m_serverLock);
    m_rpcServer.swap(server);
    return server;
}

HttpServerPtr_t AgentRpcServiceBase::SetHttpServer(HttpServerPtr_t server) {
    std::lock_guard<std::recursive_mutex> lock(m_serverLock);
    m_httpServer.swap(server);
    return server;
}

void AgentRpcServiceBase::AddIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) {
    std::shared_ptr<ywAsyncRpcCommon::AliveMutex> alive;
    {
        std::lock_guard<std::recursive_mutex> lock(m_serverLock);
        alive = m_aliveMutex;
    }
    if (alive) alive->Update();
    RpcServerPtr_t server = GetRpcServer();
    if (!server) {
        YW_LOG_ERROR << "No RpcServer! Internal error. Plugin communication might not work.";
        return;
    }
    server->AddEndpoint(protocol, endpoint);
}

bool AgentRpcServiceBase::RemoveIpcEndpoint(const utf_string& protocol,
                                            const utf_string& endpoint) {
    if (RpcServerPtr_t server = GetRpcServer()) return server->RemoveEndpoint(protocol, endpoint);
    YW_LOG_VERBOSE << "No RpcServer anymore, endpoint skipped.";
    return false;
}

utf_string AgentRpcServiceBase::GetMutexName() const {
    const utf_string name = "Global" + m_lrpcEndpoint;
    YW_LOG_INFO << "mutex name [" << name << "]";
    return name;
}

void AgentRpcServiceBase::CreateAliveMutex(DWORD /*unused*/, DWORD retryMs,
                                           std::function<void()> onRetry) {
    const utf_string name = GetMutexName();
    ywCore::CountdownTimer_t countdown(m_aliveWindowMs.load());
    YW_LOG_INFO << "mutexName [" << name << "], timeout [" << countdown.GetRemainingMs(0) << "] ms";
    {
        std::lock_guard<std::recursive_mutex> lock(m_serverLock);
        m_aliveMutex.reset();
    }
    se_exception_initializer guard;
    bool created = false;
    do {
        guard.Clear();
        try {
            // Made and kept under the lock, and only while no stop is asked
            // for: a stop, which takes the block under the same lock, then
            // always finds what was made, so that a process ended by a
            // signal right after its stop leaves no block behind.
            std::lock_guard<std::recursive_mutex> lock(m_serverLock);
            if (m_stopRequested.load() != 0) {
                YW_LOG_INFO << "stop requested, mutex [" << name << "] is not created";
                return;
            }
            auto alive = std::make_shared<ywAsyncRpcCommon::AliveMutex>();
            alive->Create(name, TaskExecuter::instance()->GetSecureStringProperties());
            m_aliveMutex = alive;
            created = true;
            YW_LOG_INFO << "mutex [" << name << "] was created, timeout ["
                        << countdown.GetRemainingMs(0) << "] ms";
            break;
        }
        YW_GUARD_CATCH(guard)
        if (onRetry) onRetry();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min<DWORD>(retryMs, countdown.GetRemainingMs(0))));
    } while (countdown.GetRemainingMs(0) > 0);
    if (created) return;
    YW_LOG_ERROR << "failed to create mutex [" << name << "], elapsed ["
                 << countdown.GetElapsedSeconds() << "] sec(s)";
    guard.RethrowLast();
}

bool AgentRpcServiceBase::StartHttpServer() {
    TaskExecuter* executer = TaskExecuter::instance();
    const bool enabled = executer->IsHttpServer();
    const std::int64_t port = executer->GetHttpServerPort();
    const bool secure = executer->IsHttpsServer();
    YW_LOG_INFO << "create HTTP server flag [" << (enabled ? 1 : 0) << "], port [" << port
                << "], secure [" << (secure ? 1 : 0) << "]";
    bool result = false;
    if (enabled && m_stopRequested.load() == 0) {
        // A port outside 1-65535 is refused rather than cut to 16 bits,
        // which would bind a different port than the one configured.
        if (port < 1 || port > 65535) {
            throw w32_exception("invalid HTTP server port [" + std::to_string(port) + "]", 22);
        }
        SetHttpServer(
            http::server3::start_server("0::0", static_cast<std::uint16_t>(port), ".", 3, secure));
        result = true;
    }
    YW_LOG_INFO << "exiting, Stop flag [" << m_stopRequested.load() << "], returns flag ["
                << (result ? 1 : 0) << "]";
    return result;
}

void AgentRpcServiceBase::StopHttpServer() {
    YW_LOG_INFO << "entering";
    if (HttpServerPtr_t server = GetHttpServer()) http::server3::stop_server(*server);
    YW_LOG_INFO << "exiting";
}

// ---- the IPC flavour and the singleton ---------------------------------------

AgentRpcServiceIpc::AgentRpcServiceIpc() {
    YW_LOG_INFO << "called";
}

AgentRpcServiceIpc::~AgentRpcServiceIpc() = default;

void AgentRpcServiceIpc::ProcessCommandLine() {
    YW_LOG_INFO << "entering";
    WorkImpl();
}

AgentRpcService::AgentRpcService() : m_impl(std::make_unique<AgentRpcServiceIpc>()) {}

AgentRpcService::~AgentRpcService() = default;

utf_string AgentRpcService::EpFromDeviceID(const utf_string& deviceId) {
    static const std::regex uuidText(
        "\\{?([0-9A-Fa-f]{32}|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
        "[0-9A-Fa-f]{12})\\}?");
    std::smatch match;
    utf_string result = "YWA";
    // Braces count only as a pair.
    const bool braced = !deviceId.empty() && deviceId.front() == '{';
    const bool closed = !deviceId.empty() && deviceId.back() == '}';
    if (std::regex_match(deviceId, match, uuidText) && braced == closed) {
        result += deviceId;
    } else {
        result += zv::uuid::ToText(zv::uuid::Generate());
    }
    boost::algorithm::erase_all(result, "-");
    YW_LOG_INFO << "endpoint [" << result << "] from deviceID [" << deviceId << "]";
    return result;
}
