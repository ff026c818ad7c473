#include "Provision.Client.Lib/websocket/DeferredErrorClients.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "Provision.Client.Lib/base/Limits.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/process/ProcessServices.h"

namespace ProvisionClientLib {
namespace {

double Now() {
    return ywCore::ProcessServices::instance()->GetProcessStopwatch().GetElapsedSeconds();
}

std::int64_t Bounded(std::int64_t delayMs) {
    return std::max(delayMs, kMinCleanupDelayMs);
}

}  // namespace

DeferredErrorClients::DeferredErrorClients(std::int64_t scheduledTaskDelayMs)
    : m_delayMs(Bounded(scheduledTaskDelayMs)) {
    YW_LOG_VERBOSE << "scheduled task delay [" << m_delayMs.load() << "] ms";
}

std::int64_t DeferredErrorClients::SetScheduledTaskDelay_ms(std::int64_t delayMs) {
    const std::int64_t stored = Bounded(delayMs);
    const std::int64_t previous = m_delayMs.exchange(stored);
    YW_LOG_VERBOSE << "changed scheduled task delay from [" << previous << "] ms to [" << stored
                   << "] ms";
    return previous;
}

void DeferredErrorClients::Submit(const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t& client,
                                  double seconds) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!client) {
        YW_LOG_VERBOSE << "ignoring empty client, in queue [" << m_clients.size() << "]";
        return;
    }
    {
        // A client that cannot be unbound is kept all the same: it is
        // released when it expires like any other.
        se_exception_initializer guard;
        try {
            YW_LOG_VERBOSE << "processing client [0x" << std::hex
                           << reinterpret_cast<std::uintptr_t>(client.get()) << std::dec
                           << "], use count [" << client.use_count() << "], timeout [" << seconds
                           << "], moment now [" << Now() << "]";
            client->Unbind();
        } catch (...) {
            guard.HandleCurrentException(__FILE__, __LINE__);
        }
    }
    const double expiry = Now() + seconds;
    auto it = m_clients.find(client.get());
    if (it != m_clients.end()) {
        it->second.first = expiry;
        YW_LOG_VERBOSE << "updated client @" << static_cast<const void*>(client.get())
                       << ", moment expire [" << expiry << "], in queue [" << m_clients.size()
                       << "]";
    } else {
        m_clients.emplace(client.get(), Entry_t(expiry, client));
        YW_LOG_VERBOSE << "added client @" << static_cast<const void*>(client.get())
                       << ", moment expire [" << expiry << "], in queue [" << m_clients.size()
                       << "]";
    }
}

std::size_t DeferredErrorClients::DisposeExpired(double moment) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    YW_LOG_VERBOSE << "moment expire [" << moment << "]";
    std::size_t disposed = 0;
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (moment < it->second.first) {
            ++it;
            continue;
        }
        // Erased and released even when the log line fails; then it is not
        // counted.
        ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t client = std::move(it->second.second);
        const double expiry = it->second.first;
        it = m_clients.erase(it);
        se_exception_initializer guard;
        try {
            YW_LOG_VERBOSE << "disposing client @" << static_cast<const void*>(client.get())
                           << ", moment [" << expiry << "], use count [" << client.use_count()
                           << "]";
            client.reset();
            ++disposed;
        } catch (...) {
            guard.HandleCurrentException(__FILE__, __LINE__);
        }
    }
    YW_LOG_VERBOSE << "disposed [" << disposed << "], in queue [" << m_clients.size() << "]";
    return disposed;
}

std::size_t DeferredErrorClients::StopAll() {
    std::map<const ywAsyncRpcCommon::IAsyncExchangeClient*, Entry_t> clients;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        clients.swap(m_clients);
    }
    YW_LOG_VERBOSE << "stopping [" << clients.size() << "] client(s)";
    // Outside the lock: an unbind waits for its connection to close.
    for (auto& entry : clients) {
        se_exception_initializer guard;
        try {
            entry.second.second->Unbind();
        } catch (...) {
            guard.HandleCurrentException(__FILE__, __LINE__);
        }
    }
    const std::size_t stopped = clients.size();
    clients.clear();
    return stopped;
}

std::size_t DeferredErrorClients::Count() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_clients.size();
}

bool ClientsCleanupThreadFunc_t::Make(ywCore::ICommandScheduler& scheduler,
                                      DeferredErrorClients& clients) {
    if (!scheduler.GetThreadpool().IsStarted()) {
        YW_LOG_VERBOSE << "failed, scheduler was stopped";
        return false;
    }
    const double delay = clients.GetScheduledTaskDelay_s();
    const auto work = std::make_shared<ClientsCleanupThreadFunc_t>(scheduler, clients);
    const utf_string name = scheduler.AddAfter(work, delay);
    YW_LOG_VERBOSE << "scheduled task [" << name << "], delay [" << delay << "] sec(s)";
    return true;
}

ClientsCleanupThreadFunc_t::ClientsCleanupThreadFunc_t(ywCore::ICommandScheduler& scheduler,
                                                       DeferredErrorClients& clients)
    : ywCore::threadwork("ClientsCleanup"), m_scheduler(scheduler), m_clients(clients) {
    YW_LOG_VERBOSE << "called";
}

ClientsCleanupThreadFunc_t::~ClientsCleanupThreadFunc_t() = default;

void ClientsCleanupThreadFunc_t::execute() {
    YW_LOG_VERBOSE << "called";
    if (m_scheduler.GetThreadpool().IsStarted()) {
        se_exception_initializer guard;
        try {
            m_clients.DisposeExpired(Now());
        } catch (...) {
            guard.HandleCurrentException(__FILE__, __LINE__);
        }
    }
    Make(m_scheduler, m_clients);
}

}  // namespace ProvisionClientLib
