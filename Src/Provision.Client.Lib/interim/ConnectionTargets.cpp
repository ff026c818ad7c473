#include "Provision.Client.Lib/interim/ConnectionTargets.h"

#include <chrono>

namespace ProvisionClientLib {

void ConnectionsList_t::ReadConfigTargets(const ywAsyncRpcCommon::param_map_t& map,
                                          const utf_string& deviceId) {
    using ywAsyncRpcCommon::param_map_utility_T;
    std::vector<utf_string> hosts, ports, protocols, addresses, priorities, devices, statuses,
        servers;
    param_map_utility_T::GetList(map, "host", hosts);
    param_map_utility_T::GetList(map, "port", ports);
    param_map_utility_T::GetList(map, "protocol", protocols);
    param_map_utility_T::GetList(map, "IPAddress", addresses);
    param_map_utility_T::GetList(map, "priority", priorities);
    param_map_utility_T::GetList(map, "deviceID", devices);
    param_map_utility_T::GetList(map, "status", statuses);
    param_map_utility_T::GetList(map, "serverID", servers);
    const auto at = [](const std::vector<utf_string>& list, std::size_t i, const utf_string& def) {
        return i < list.size() && !list[i].empty() ? list[i] : def;
    };
    clear();
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        ConnectionInfo_t target;
        target.host = hosts[i];
        target.port = at(ports, i, "");
        target.protocol = at(protocols, i, "https");
        target.ipAddress = at(addresses, i, "127.0.0.1");
        target.priority = at(priorities, i, "0");
        target.deviceId = at(devices, i, deviceId);
        target.status = at(statuses, i, "1");
        target.serverId = at(servers, i, "");
        push_back(target);
    }
}

void DeferredErrorClients::Submit(std::shared_ptr<void> client, double seconds) {
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> lock(m_lock);
    m_clients.emplace(now + seconds, std::move(client));
}

}  // namespace ProvisionClientLib
