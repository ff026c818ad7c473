#include "Agent.Service.Lib/ipc/LocalIpcServer.h"

#include <utility>

#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

LocalIpcServer::LocalIpcServer(const utf_string& protocolName, IpcServerWork::Services_t services)
    : m_stopEvent(false),
      m_pool("LocalIpcServer", 1, kMaxThreads, 2147483647, nullptr),
      m_protocolName(protocolName),
      m_services(std::move(services)) {}

LocalIpcServer::~LocalIpcServer() {
    Stop();
}

void LocalIpcServer::Start(bool waitForShutdown) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_stopped = false;
    }
    m_stopEvent.reset();
    m_pool.start();
    if (waitForShutdown) WaitForShutdown();
}

void LocalIpcServer::WaitForShutdown() {
    // The handle shares the event's owner while it waits; an event that is
    // gone ends the wait at once.
    ywCore::WaitForSingleEvent(m_stopEvent.GetHandle(), INFINITE);
}

void LocalIpcServer::Stop() {
    m_pool.shutdown(kStopTimeoutMs);
    EndpointMap_t dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_stopped = true;
        dropped.swap(m_endpoints);
    }
    // The works (and with them their sockets) go here, outside the lock.
    dropped.clear();
    m_stopEvent.set();
}

void LocalIpcServer::AddEndpoint(const utf_string& /*protocol*/, const utf_string& endpoint) {
    YW_LOG_INFO << "endpoint [" << endpoint << "]";
    std::shared_ptr<IpcServerWork> work;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // An endpoint added once the server stopped would keep its socket
        // file until the process ends, and a process ended by a signal
        // leaves it behind.
        if (m_stopped) {
            const utf_string text =
                "the IPC server is stopped, endpoint [" + endpoint + "] is refused";
            YW_LOG_WARN << text;
            throw ywException(108, text);
        }
        if (m_endpoints.count(endpoint) != 0) {
            const utf_string text = "duplicate endpoint [" + endpoint + "]";
            YW_LOG_WARN << text;
            throw ywException(76, text);
        }
        // Made under the lock, so that two additions of one endpoint give
        // one work and one failure.
        work = std::make_shared<IpcServerWork>(endpoint, utf_string(), m_services);
        m_endpoints.emplace(endpoint, work);
    }
    m_pool.submitwork(work);
}

bool LocalIpcServer::RemoveEndpoint(const utf_string& /*protocol*/, const utf_string& endpoint) {
    YW_LOG_INFO << "endpoint [" << endpoint << "]";
    bool found = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        const auto it = m_endpoints.find(endpoint);
        if (it != m_endpoints.end()) {
            // The socket goes now, not when the loop notices the stop: a
            // restart adds the plug-in's next endpoint right after this.
            it->second->Withdraw();
            m_endpoints.erase(it);
            found = true;
        }
    }
    YW_LOG_INFO << "endpoint [" << endpoint << "] returns flag [" << (found ? 1 : 0) << "]";
    return found;
}

std::shared_ptr<IpcServerWork> LocalIpcServer::FindEndpoint(const utf_string& endpoint) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const auto it = m_endpoints.find(endpoint);
    return it == m_endpoints.end() ? nullptr : it->second;
}
