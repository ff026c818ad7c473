#pragma once
// Stand-in, replaced when the connection targets and deferred-error clients
// are built: the targets are read from the "target" section with their
// defaults; failed clients are only kept, and their periodic disposal is
// not scheduled.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "AsyncRpcCommon/config/ParamMapUtility.h"
#include "core/base/types.h"
#include "core/threading/CommandScheduler.h"

namespace ProvisionClientLib {

struct ConnectionInfo_t {
    utf_string serverId;
    utf_string deviceId;
    utf_string host;
    utf_string ipAddress;
    utf_string port;
    utf_string protocol;
    utf_string priority;
    utf_string status;
    std::int64_t value = 0;
};

class ConnectionsList_t : public std::vector<ConnectionInfo_t> {
public:
    // One target per "host" entry; missing entries of the other families
    // take their defaults.
    void ReadConfigTargets(const ywAsyncRpcCommon::param_map_t& map, const utf_string& deviceId);
};

class DeferredErrorClients {
public:
    explicit DeferredErrorClients(std::int64_t delayMs) : m_delayMs(delayMs) {}
    std::int64_t SetScheduledTaskDelay_ms(std::int64_t delayMs) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::swap(m_delayMs, delayMs);
        return delayMs;
    }
    std::int64_t GetScheduledTaskDelay_ms() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_delayMs;
    }
    void Submit(std::shared_ptr<void> client, double seconds);
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_clients.size();
    }

private:
    std::mutex m_lock;
    std::int64_t m_delayMs;
    std::multimap<double, std::shared_ptr<void>> m_clients;
};

struct ClientsCleanupThreadFunc_t {
    // The stand-in schedules nothing.
    static void Make(ywCore::ICommandScheduler& /*scheduler*/, DeferredErrorClients& /*clients*/) {}
};

}  // namespace ProvisionClientLib
