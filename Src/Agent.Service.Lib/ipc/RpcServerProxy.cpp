#include "Agent.Service.Lib/ipc/RpcServerProxy.h"

#include "core/logging/logsite.h"

RpcServerProxy::RpcServerProxy(const ::RpcServers_t& servers) {
    if (!servers.empty()) m_waitProtocol = servers.front()->ProtocolName();
    YW_LOG_VERBOSE << "servers number [" << servers.size() << "]";
    for (const RpcServerPtr_t& server : servers) {
        // operator[] keeps the key as first stored and replaces the server.
        m_servers[server->ProtocolName()] = server;
    }
    YW_LOG_INFO << "servers number [" << m_servers.size() << "], wait Ipc protocol ["
                << m_waitProtocol << "]";
}

bool RpcServerProxy::IsWaitProtocol(const utf_string& protocol) const {
    return zv::string::EqualsIgnoringCase(protocol, m_waitProtocol);
}

RpcServerProxy::RpcServers_t::const_iterator RpcServerProxy::FindProtocol(
    const utf_string& protocol) const {
    return m_servers.find(protocol);
}

void RpcServerProxy::Start(bool waitForShutdown) {
    YW_LOG_INFO << "wait on start flag [" << (waitForShutdown ? 1 : 0) << "]";
    RpcServerPtr_t waited;
    for (const auto& entry : m_servers) {
        if (waitForShutdown && !waited && IsWaitProtocol(entry.second->ProtocolName())) {
            waited = entry.second;
            continue;
        }
        YW_LOG_INFO << "starting Ipc protocol [" << entry.first << "], no waiting";
        entry.second->Start(false);
    }
    if (waited) {
        YW_LOG_INFO << "starting Ipc protocol [" << waited->ProtocolName()
                    << "], waiting for shutdown";
        waited->Start(true);
    } else if (waitForShutdown) {
        YW_LOG_ERROR << "failed to wait on start Ipc protocol name [" << m_waitProtocol << "]";
    }
}

void RpcServerProxy::WaitForShutdown() {
    YW_LOG_INFO << "called, number of servers [" << m_servers.size() << "], wait Ipc protocol ["
                << m_waitProtocol << "]";
    const auto found = FindProtocol(m_waitProtocol);
    if (found != m_servers.end()) {
        YW_LOG_INFO << "Ipc protocol [" << found->second->ProtocolName() << "]";
        found->second->WaitForShutdown();
    }
    for (const auto& entry : m_servers) {
        const utf_string name = entry.second->ProtocolName();
        if (IsWaitProtocol(name)) continue;
        YW_LOG_INFO << "Ipc protocol [" << name << "]";
        entry.second->WaitForShutdown();
    }
}

void RpcServerProxy::Stop() {
    YW_LOG_INFO << "called, number of servers [" << m_servers.size() << "], wait Ipc protocol ["
                << m_waitProtocol << "]";
    for (const auto& entry : m_servers) {
        YW_LOG_INFO << "Ipc protocol [" << entry.second->ProtocolName() << "]";
        entry.second->Stop();
    }
}

utf_string RpcServerProxy::ProtocolName() const {
    YW_LOG_WARN << "protocol name is not supported!";
    return utf_string();
}

void RpcServerProxy::AddEndpoint(const utf_string& protocol, const utf_string& endpoint) {
    const auto found = FindProtocol(protocol);
    if (found == m_servers.end()) {
        YW_LOG_ERROR << "endpoint [" << endpoint << "] not registered, protocol name[" << protocol
                     << "], not found. Internal error! Plugin communication might not work.";
        return;
    }
    YW_LOG_VERBOSE << "endpoint [" << endpoint << "], protocol name[" << protocol << "]";
    found->second->AddEndpoint(protocol, endpoint);
}

bool RpcServerProxy::RemoveEndpoint(const utf_string& protocol, const utf_string& endpoint) {
    const auto found = FindProtocol(protocol);
    if (found == m_servers.end()) {
        YW_LOG_VERBOSE << "endpoint [" << endpoint << "] skipped, protocol name[" << protocol
                       << "] not found";
        return false;
    }
    YW_LOG_VERBOSE << "endpoint [" << endpoint << "], protocol name[" << protocol << "]";
    return found->second->RemoveEndpoint(protocol, endpoint);
}
