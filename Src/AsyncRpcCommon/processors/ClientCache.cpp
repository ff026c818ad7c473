// The connected-client cache: which peers were heard from recently, their
// expiry, the connect and disconnect notifications, and the wait for a peer.
#include <algorithm>
#include <vector>

#include "AsyncRpcCommon/Limits.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/threading/Stopwatch.h"

namespace ywAsyncRpcCommon {

void QueueProcessor::AddCache(const utf_string& deviceId) {
    const ClientInfo_t info(ProcessTimeNow());
    const std::size_t most = GetQueueLimits().maxDevices;
    bool added = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_clientsLock);
        if (m_clients.size() >= most && m_clients.count(deviceId) == 0) {
            RefuseNewDevice(deviceId, most);
        }
        added = AddCacheImpl(deviceId, info);
    }
    if (added) NotifyClientsChanged(deviceId, info);
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], addedCache [" << (added ? 1 : 0) << "]";
}

bool QueueProcessor::AddCacheImpl(const utf_string& deviceId, const ClientInfo_t& info) {
    const auto it = m_clients.find(deviceId);
    if (it != m_clients.end()) {
        it->second.time = info.time;
        return false;
    }
    m_clients.emplace(deviceId, info);
    return true;
}

bool QueueProcessor::RemoveFromClientCache(const utf_string& deviceId,
                                           ConnectedClients_t& removed) {
    bool found = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_clientsLock);
        const auto it = m_clients.find(deviceId);
        if (it != m_clients.end()) {
            removed[it->first] = it->second;
            m_clients.erase(it);
            found = true;
        }
    }
    if (found) {
        YW_LOG_VERBOSE << "client ID [" << deviceId << "] is being disconnected.";
    } else {
        YW_LOG_VERBOSE << "client ID [" << deviceId << "] was not found.";
    }
    return found;
}

bool QueueProcessor::DisconnectClient(const utf_string& deviceId) {
    ConnectedClients_t removed;
    const bool found = RemoveFromClientCache(deviceId, removed);
    if (found) NotifyClientsDisconnected(removed);
    return found;
}

void QueueProcessor::CheckClients() {
    ConnectedClients_t removed;
    ExpireClients(removed);
    NotifyClientsDisconnected(removed);
}

std::size_t QueueProcessor::ExpireClients(ConnectedClients_t& removed) {
    ConnectedClients_t candidates;
    GetExpiredClients(candidates);
    for (const auto& candidate : candidates) {
        if (CanExpireClient(candidate.first, candidate.second)) {
            RemoveFromClientCache(candidate.first, removed);
        }
    }
    return removed.size();
}

std::size_t QueueProcessor::GetExpiredClients(ConnectedClients_t& expired) {
    std::lock_guard<std::recursive_mutex> lock(m_clientsLock);
    const double moment = ProcessTimeNow() - m_clientCacheTimeout;
    for (const auto& client : m_clients) {
        if (client.second.time < moment) expired[client.first] = client.second;
    }
    return expired.size();
}

bool QueueProcessor::CanExpireClient(const utf_string& /*deviceId*/, const ClientInfo_t& /*info*/) {
    return true;
}

void QueueProcessor::NotifyClientsDisconnected(const ConnectedClients_t& removed) {
    if (removed.empty()) return;
    WakeClientWaiters();
    for (const auto& client : removed) {
        se_exception_initializer guard;
        try {
            NotifyClientDisconnect(client.first, client.second);
        }
        YW_GUARD_CATCH(guard)
    }
}

void QueueProcessor::WakeClientWaiters() {
    std::lock_guard<std::mutex> lock(m_clientWaitersLock);
    for (auto* waiter : m_clientWaiters) waiter->set();
}

void QueueProcessor::NotifyClientsChanged(const utf_string& deviceId, const ClientInfo_t& info) {
    WakeClientWaiters();
    se_exception_initializer guard;
    try {
        NotifyClientConnect(deviceId, info);
    }
    YW_GUARD_CATCH(guard)
}

void QueueProcessor::NotifyClientConnect(const utf_string& deviceId, const ClientInfo_t& info) {
    ForEachSink([&](IQueueProcessorEvent& sink) { sink.OnClientConnect(*this, deviceId, info); });
}

void QueueProcessor::NotifyClientDisconnect(const utf_string& deviceId, const ClientInfo_t& info) {
    ForEachSink(
        [&](IQueueProcessorEvent& sink) { sink.OnClientDisconnect(*this, deviceId, info); });
}

std::size_t QueueProcessor::GetClientCount() {
    std::lock_guard<std::recursive_mutex> lock(m_clientsLock);
    return m_clients.size();
}

std::size_t QueueProcessor::GetConnectedClients(ConnectedClients_t& clients) {
    clients.clear();
    std::lock_guard<std::recursive_mutex> lock(m_clientsLock);
    clients = m_clients;
    return clients.size();
}

bool QueueProcessor::IsClientConnected(const utf_string& deviceId) {
    std::lock_guard<std::recursive_mutex> lock(m_clientsLock);
    return m_clients.count(deviceId) != 0;
}

bool QueueProcessor::GetClientInfo(const utf_string& deviceId, ClientInfo_t& info) {
    std::lock_guard<std::recursive_mutex> lock(m_clientsLock);
    const auto it = m_clients.find(deviceId);
    if (it == m_clients.end()) return false;
    info = it->second;
    return true;
}

std::pair<bool, ClientInfo_t::client_data_t> QueueProcessor::SetClientData(
    const utf_string& deviceId, const ClientInfo_t::client_data_t& data) {
    std::lock_guard<std::recursive_mutex> lock(m_clientsLock);
    const auto it = m_clients.find(deviceId);
    if (it == m_clients.end()) return {false, nullptr};
    return {true, it->second.SetClientData(data)};
}

std::pair<bool, ClientInfo_t::client_data_t> QueueProcessor::GetClientData(
    const utf_string& deviceId) {
    std::lock_guard<std::recursive_mutex> lock(m_clientsLock);
    const auto it = m_clients.find(deviceId);
    if (it == m_clients.end()) return {false, nullptr};
    return {true, it->second.GetClientData()};
}

std::size_t QueueProcessor::WaitConnectedClients(ConnectedClients_t& clients,
                                                 const FindClient_t& filter, DWORD timeoutMs,
                                                 const ywCore::event_handle_t& extraEvent) {
    const ywCore::CountdownTimer_t countdown(timeoutMs);
    const ywCore::BestResStopwatch stopwatch(true);
    // Registered before the first look at the clients, so that a change
    // between that look and the wait is not missed.
    ywCore::autoresetevent changed{false};
    struct Registration {
        QueueProcessor& processor;
        ywCore::autoresetevent& event;
        Registration(QueueProcessor& p, ywCore::autoresetevent& e) : processor(p), event(e) {
            std::lock_guard<std::mutex> lock(processor.m_clientWaitersLock);
            processor.m_clientWaiters.insert(&event);
        }
        ~Registration() {
            std::lock_guard<std::mutex> lock(processor.m_clientWaitersLock);
            processor.m_clientWaiters.erase(&event);
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
    } registration(*this, changed);
    // At least 1 ms, so that a tiny time-out cannot spin; the half of a
    // finite time-out stays finite.
    const DWORD slice = std::max<DWORD>(ywCore::FiniteWaitMs(timeoutMs >> 1), 1);
    do {
        GetConnectedClients(clients);
        if (!clients.empty()) {
            if (!filter) {
                YW_LOG_VERBOSE << "number of clients [" << clients.size()
                               << "], filter function was not provided.";
                break;
            }
            const auto found = filter(clients);
            if (found.first) {
                YW_LOG_VERBOSE << "number of clients [" << clients.size()
                               << "], filter returned client ID [" << found.second << "]";
                break;
            }
        }
        std::vector<ywCore::event_handle_t> handles;
        handles.reserve(3);
        handles.push_back(changed.GetHandle());
        handles.push_back(m_stopEvent.GetHandle());
        if (extraEvent) handles.push_back(extraEvent);
        YW_LOG_VERBOSE << "handle count [" << handles.size() << "], timeout [" << timeoutMs
                       << "] ms";
        const DWORD result = ywCore::WaitForMultipleEvents(
            handles.size(), handles.data(), false, std::min(slice, countdown.GetRemainingMs(1)));
        if (result != 0 && result != WAIT_TIMEOUT) {
            YW_LOG_WARN << "failed with wait code [" << result << "]";
            break;
        }
    } while (countdown.GetRemainingMs(0) != 0);
    YW_LOG_INFO << "returns [" << clients.size() << "] connected clients after ["
                << stopwatch.Elapsed() << "] sec.";
    return clients.size();
}

}  // namespace ywAsyncRpcCommon
