#include "Provision.Client.Lib/websocket/AsyncRpcClientLoop.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>
#include <vector>

#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "Provision.Client.Lib/base/Limits.h"
#include "core/logging/logsite.h"
#include "core/process/ProcessServices.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/WaitProvider.h"

namespace ProvisionClientLib {

using ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t;

namespace {

// Source lines under which the three phases record their failures.
constexpr int kBeginPhaseLine = 170;
constexpr int kPollPhaseLine = 235;
constexpr int kConnectPhaseLine = 248;
// The pause after an exchange that ended without data, unless the loop
// cancelled it for data that waits to leave.
constexpr std::int64_t kCancelledCallPauseMs = 1;

double Now() {
    return ywCore::ProcessServices::instance()->GetProcessStopwatch().GetElapsedSeconds();
}

utf_string HexCode(DWORD code) {
    std::ostringstream text;
    text << std::hex << code;
    return text.str();
}

DWORD ToWaitMs(std::int64_t ms) {
    return ms <= 0 ? 0 : static_cast<DWORD>(ms);
}

}  // namespace

AsyncRpcClientLoopImpl::AsyncRpcClientLoopImpl(const utf_string& clientId)
    : threadwork("AsyncRpcClientLoopImpl"), m_clientId(clientId), m_lastActivity(Now()) {}

AsyncRpcClientLoopImpl::~AsyncRpcClientLoopImpl() = default;

void AsyncRpcClientLoopImpl::execute() {
    Loop();
}

void AsyncRpcClientLoopImpl::RequestStop(bool disposeClient) {
    IAsyncExchangeClient_ptr_t client;
    {
        // Under the state lock with the copy, so that a client the loop
        // stores meanwhile is either seen here or finds the stop when stored.
        std::lock_guard<ywCore::RecursiveMutex> lock(m_stateLock);
        if (disposeClient) m_disposeOnStop = true;
        m_stop.exchange(1);
        client = m_client;
    }
    m_stopEvent.set();
    if (client) {
        client->RequestCancel();
        if (disposeClient) DisposeFailedClient(client);
    }
    YW_LOG_INFO << "Stop was requested: " << GetClientId() << ", dispose client flag ["
                << (disposeClient ? 1 : 0) << "]";
}

IAsyncExchangeClient_ptr_t AsyncRpcClientLoopImpl::GetClient() {
    std::lock_guard<ywCore::RecursiveMutex> lock(m_stateLock);
    return m_client;
}

bool AsyncRpcClientLoopImpl::IsCurrentClient(const ywAsyncRpcCommon::IAsyncExchangeClient* client) {
    std::lock_guard<ywCore::RecursiveMutex> lock(m_stateLock);
    return m_client.get() == client;
}

ConnectionTarget_t AsyncRpcClientLoopImpl::GetConnectionTarget() {
    std::lock_guard<ywCore::RecursiveMutex> lock(m_stateLock);
    return m_target;
}

utf_string AsyncRpcClientLoopImpl::GetDeviceID() {
    std::lock_guard<ywCore::RecursiveMutex> lock(m_stateLock);
    return m_clientId;
}

utf_string AsyncRpcClientLoopImpl::GetServerId() {
    std::lock_guard<ywCore::RecursiveMutex> lock(m_stateLock);
    return m_serverId;
}

utf_string AsyncRpcClientLoopImpl::GetClientId() {
    std::lock_guard<ywCore::RecursiveMutex> lock(m_stateLock);
    return "(" + m_clientId + ") -> (" + m_serverId + ") " + m_target.address + ":" + m_target.port;
}

double AsyncRpcClientLoopImpl::GetLastActivityTime() {
    std::lock_guard<ywCore::RecursiveMutex> lock(m_activityLock);
    return m_lastActivity;
}

void AsyncRpcClientLoopImpl::UpdateLastActivityTime() {
    const double now = Now();
    std::lock_guard<ywCore::RecursiveMutex> lock(m_activityLock);
    m_lastActivity = now;
}

double AsyncRpcClientLoopImpl::GetIdleTime() {
    const double now = Now();
    std::lock_guard<ywCore::RecursiveMutex> lock(m_activityLock);
    return now - m_lastActivity;
}

void AsyncRpcClientLoopImpl::OnException(const utf_char* /*operation*/, HRESULT /*code*/,
                                         se_exception_initializer* /*guard*/) {}

ywCore::event_handle_t AsyncRpcClientLoopImpl::GetShutdownEvent() {
    return GetThreadpoolRef().GetShutdownEvent();
}

ywCore::event_handle_t AsyncRpcClientLoopImpl::GetSendQueueEvent() {
    return GetQueueProcessor().GetSendQueueEvent(GetServerId());
}

void AsyncRpcClientLoopImpl::DisposeClient() {
    IAsyncExchangeClient_ptr_t client;
    {
        std::lock_guard<ywCore::RecursiveMutex> lock(m_stateLock);
        client.swap(m_client);
    }
    if (client) DisposeFailedClient(client);
}

IAsyncExchangeClient_ptr_t AsyncRpcClientLoopImpl::SetClient(const ManufactureResult_t& result) {
    if (!result.client) return nullptr;
    std::lock_guard<ywCore::RecursiveMutex> lock(m_stateLock);
    m_client = result.client;
    m_serverId = result.serverId;
    m_target = result.target;
    return m_client;
}

void AsyncRpcClientLoopImpl::PauseFor(std::int64_t ms, const utf_char* caller) {
    std::vector<ywCore::event_handle_t> handles{m_stopEvent.GetHandle()};
    ywCore::event_handle_t shutdown = GetShutdownEvent();
    if (shutdown) handles.push_back(std::move(shutdown));
    ywCore::WaitProvider wait;
    wait.callerName = caller;
    wait.throwPolicy = ywCore::WaitProvider::throw_on_failure;
    wait.Wait(handles.size(), handles.data(), ToWaitMs(ms), handles.size() > 1);
}

void AsyncRpcClientLoopImpl::NeverRescheduleJustSleepAWhile() {
    // A time-out of 0 would make a new client at once after every failure,
    // and the deferred clients keep each failed one for minutes.
    PauseFor(std::max(GetReconnectTimeout_ms(), kMinReconnectPauseMs),
             "void ProvisionClientLib::AsyncRpcClientLoopImpl::NeverRescheduleJustSleepAWhile()");
}

AsyncRpcClientLoopImpl::PhaseResult_t AsyncRpcClientLoopImpl::Exchange(
    const IAsyncExchangeClient_ptr_t& client, long pollMs, se_exception_initializer& guard) {
    // A stop that came during the ping or the pause before this phase
    // cancelled no exchange: none is begun, and the head sees the stop.
    if (m_stop.load() != 0) return PhaseResult_t::Done;

    // Begin phase.
    guard.Clear();
    bool returnRequired = false;
    try {
        ywAsyncRpcCommon::QueueProcessor& processor = GetQueueProcessor();
        const utf_string serverId = GetServerId();
        processor.AddCache(serverId);
        ywAsyncRpcCommon::QueueManifest_t manifest;
        ywAsyncRpcCommon::byte_vector_t bytes;
        ywAsyncRpcCommon::SessionResults_t results;
        returnRequired = processor.ProcessClientInput(serverId, manifest, bytes, results);
        if (returnRequired) m_pauseSkipped = false;
        processor.OnSendComplete(serverId, results);
        client->begin_async_exchange(m_clientId, manifest.ToXml(), bytes, pollMs,
                                     GetShutdownEvent());
        YW_LOG_VERBOSE << "begin_async_exchange() call completed, client id [" << GetClientId()
                       << "], ReturnRequired [" << (returnRequired ? 1 : 0) << "]";
    } catch (...) {
        guard.HandleCurrentException(__FILE__, kBeginPhaseLine);
    }
    if (guard.size() != 0) {
        const std::size_t recorded = guard.size();
        try {
            const DWORD code = guard.GetErrorCode(0);
            YW_LOG_ERROR << "begin_async_exchange() failed, client id [" << GetClientId()
                         << "], error code [0x" << HexCode(code) << "], message ["
                         << guard.GetErrorText() << "]";
            client->Unbind();
            OnException("begin_async_exchange", static_cast<HRESULT>(code), &guard);
            NeverRescheduleJustSleepAWhile();
        } catch (...) {
            guard.HandleCurrentException(__FILE__, kConnectPhaseLine);
        }
        return guard.size() != recorded ? PhaseResult_t::Failed : PhaseResult_t::Restart;
    }

    // Poll phase. The status keeps what the client last wrote.
    RPC_STATUS status = 0;
    // The loop cancelled this call itself because data was queued.
    bool cancelledForData = false;
    for (;;) {
        guard.Clear();
        bool completed = false;
        try {
            UpdateLastActivityTime();
            ywAsyncRpcCommon::QueueProcessor& processor = GetQueueProcessor();
            const utf_string serverId = GetServerId();
            processor.AddCache(serverId);
            ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t response;
            const std::pair<std::uint64_t, bool> polled = client->poll_async_exchange(
                status, response, pollMs, GetSendQueueEvent(), GetShutdownEvent());
            if (!polled.second) {
                if (status == ywAsyncRpcCommon::kRpcStatusAnswered && response) {
                    ywAsyncRpcCommon::SessionResults_t results;
                    processor.ProcessClientOutput(serverId, *response, results);
                    processor.OnReceiveComplete(serverId, results);
                } else if (status == ywAsyncRpcCommon::kRpcStatusNoData) {
                    // Data that cancelled the call leaves in the next
                    // exchange at once. Should that exchange carry no data
                    // after all (the queue held back what it has), the
                    // cancels after it pause again, so that the loop never
                    // turns faster than the pause allows.
                    if (cancelledForData && !m_pauseSkipped) {
                        m_pauseSkipped = true;
                    } else {
                        PauseFor(kCancelledCallPauseMs,
                                 "void ProvisionClientLib::AsyncRpcClientLoopImpl::Loop()");
                    }
                } else {
                    client->Unbind();
                    OnException("poll_async_exchange", status, nullptr);
                    NeverRescheduleJustSleepAWhile();
                }
                YW_LOG_VERBOSE << "poll_async_exchange() call completed, client id ["
                               << GetClientId() << "], wait [" << polled.first << "], rpc status ["
                               << status << "]";
                completed = true;
            } else {
                YW_LOG_VERBOSE << "poll_async_exchange() call waiting, client id [" << GetClientId()
                               << "], wait [" << polled.first << "], rpc status [" << status
                               << "], ReturnRequired [" << (returnRequired ? 1 : 0)
                               << "], CallCompleted [0]";
                // Data queued while a data-less call is pending leaves in the
                // next exchange: the call is cancelled. A call that carries
                // data is never cancelled.
                if (!returnRequired && processor.HasSendData(serverId)) {
                    client->RequestCancel();
                    cancelledForData = true;
                    YW_LOG_VERBOSE << "has input, Cancel was requested: client id ["
                                   << GetClientId() << "], wait [" << polled.first
                                   << "], rpc status [" << status << "], ReturnRequired [1]";
                    returnRequired = true;
                }
            }
        } catch (...) {
            guard.HandleCurrentException(__FILE__, kPollPhaseLine);
        }
        if (guard.size() != 0) {
            try {
                client->Abort();
                const DWORD code = guard.GetErrorCode(0);
                YW_LOG_ERROR << "failed: client id [" << GetClientId()
                             << "], incomplete, error code [0x" << HexCode(code) << "], message ["
                             << guard.GetErrorText() << "]";
                OnException("begin_async_exchange", static_cast<HRESULT>(code), &guard);
            } catch (...) {
                guard.HandleCurrentException(__FILE__, kPollPhaseLine);
            }
            return PhaseResult_t::Failed;
        }
        if (completed) return PhaseResult_t::Done;
    }
}

void AsyncRpcClientLoopImpl::Loop() {
    se_exception_initializer guard;
    YW_LOG_VERBOSE << "called";
    for (;;) {
        if (m_stop.load() != 0 || !GetThreadpoolRef().IsStarted()) break;

        // Connect phase.
        bool failed = false;
        IAsyncExchangeClient_ptr_t client;
        long pollMs = 0;
        try {
            UpdateLastActivityTime();
            pollMs = static_cast<long>(GetClientPoll_ms());
            client = GetClient();
            if (client) {
                YW_LOG_VERBOSE << "apClient is constructed, client id [" << GetClientId()
                               << "], is client bound [" << (client->IsBound() ? 1 : 0) << "]";
            } else {
                YW_LOG_VERBOSE << "apClient is not set, client id [" << GetClientId() << "]";
            }
            if (!client || !client->IsBound()) {
                DisposeClient();
                const auto began = std::chrono::steady_clock::now();
                ManufactureResult_t made = ManufactureAsyncClient();
                bool stoppedMeanwhile = false;
                bool disposeMade = false;
                {
                    std::lock_guard<ywCore::RecursiveMutex> lock(m_stateLock);
                    client = SetClient(made);
                    stoppedMeanwhile = client && m_stop.load() != 0;
                    disposeMade = stoppedMeanwhile && m_disposeOnStop;
                }
                if (stoppedMeanwhile) {
                    // A stop that came while the client was being made found
                    // nothing to cancel or hand over: the new client is never
                    // used, and it is handed over here when the stop asked so.
                    if (disposeMade) DisposeFailedClient(client);
                    break;
                }
                if (!client) {
                    YW_LOG_VERBOSE << "client id [" << GetClientId()
                                   << "] - no client was manufactured";
                    // A manufacture that returns at once must not make the
                    // loop spin: the round lasts at least kMinNoClientCycleMs.
                    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count();
                    if (spent < kMinNoClientCycleMs) {
                        PauseFor(kMinNoClientCycleMs - spent,
                                 "void ProvisionClientLib::AsyncRpcClientLoopImpl::Loop()");
                    }
                    continue;
                }
                const utf_string answer = client->ping(pollMs, GetShutdownEvent());
                YW_LOG(ywCore::logger::instance()->get_effective_level(ywCore::logger::info))
                    << "client id [" << GetClientId() << "] - ping returned: " << answer;
            }
        } catch (...) {
            guard.HandleCurrentException(__FILE__, kConnectPhaseLine);
            failed = true;
        }

        if (!failed) {
            const PhaseResult_t result = Exchange(client, pollMs, guard);
            if (result == PhaseResult_t::Restart) continue;
            failed = result == PhaseResult_t::Failed;
        }

        if (failed) {
            if (IAsyncExchangeClient_ptr_t current = GetClient()) current->Unbind();
            const DWORD code = guard.GetErrorCode(0);
            YW_LOG_ERROR << "ping() failed: client id [" << GetClientId()
                         << "], incomplete, error code [0x" << HexCode(code) << "], message ["
                         << guard.GetErrorText() << "]";
            OnException("ping", static_cast<HRESULT>(code), &guard);
            NeverRescheduleJustSleepAWhile();
        }
        guard.Clear();
    }
    YW_LOG_INFO << "finished: client id [" << GetClientId() << "]";
}

}  // namespace ProvisionClientLib
