#include "Provision.Client.Lib/provisioning/ConnectionInfoProvider.h"

#include <climits>
#include <stdexcept>
#include <vector>

#include "core/logging/logsite.h"

namespace ProvisionClientLib {

namespace {

[[noreturn]] void ThrowNoTarget(const char* text) {
    YW_LOG_WARN << text;
    throw std::runtime_error(text);
}

}  // namespace

void SimpleConnectionInfoProvider::SetTargets(const ConnectionInfo_t& connection) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_connections.clear();
    m_connections.push_back(connection);
    UpdateTargets(m_connections);
}

void SimpleConnectionInfoProvider::TryGetConnectionInfo(ConnectionInfo_t& info) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_connections.empty()) {
        YW_LOG_WARN << "No connection target is set.";
        return;
    }
    info = m_connections.front();
}

ConnectionTarget_t SimpleConnectionInfoProvider::GetTarget() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_targets.empty()) ThrowNoTarget("No connection target is set.");
    Entry* candidate = nullptr;
    for (auto& server : m_targets) {
        for (auto& entry : server.second) {
            if (entry.second.useCount != INT_MAX) candidate = &entry.second;
        }
    }
    if (candidate == nullptr) ThrowNoTarget("No suitable connection target found.");
    ++candidate->useCount;
    return candidate->target;
}

void SimpleConnectionInfoProvider::UpdateTargets(const ConnectionsList_t& list) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_targets.empty() && list.empty()) return;
    for (auto& server : m_targets) {
        for (auto& entry : server.second) entry.second.seen = false;
    }
    for (const ConnectionInfo_t& info : list) {
        TargetSet_t& entries = m_targets[info.ServerID];
        std::vector<ConnectionTarget_t> derived;
        if (!info.host.empty()) derived.emplace_back(info, false);
        if (!info.IPAddress.empty()) derived.emplace_back(info, true);
        for (const ConnectionTarget_t& target : derived) {
            auto found = entries.begin();
            while (found != entries.end() && !found->second.target.IsSameEndpoint(target)) ++found;
            if (found == entries.end()) {
                entries.emplace(target.priority, Entry{target, true, 0});
            } else if (!found->second.seen) {
                // The whole record is the derived target's, so a changed
                // priority or device ID reaches the next attempt.
                const Entry updated{target, true, found->second.useCount};
                entries.erase(found);
                entries.emplace(target.priority, updated);
            }
        }
    }
    for (auto server = m_targets.begin(); server != m_targets.end();) {
        for (auto entry = server->second.begin(); entry != server->second.end();) {
            entry = entry->second.seen ? std::next(entry) : server->second.erase(entry);
        }
        server = server->second.empty() ? m_targets.erase(server) : std::next(server);
    }
}

ConnectionsList_t ReadMessageTargets(const ywAsyncRpcCommon::param_map_t& messages) {
    std::vector<utf_string> hosts, ips, ports, protocols, priorities, deviceIds, statuses,
        serverIds;
    using Reader = ywAsyncRpcCommon::param_map_utility;
    Reader::ReadIndexedValues(messages, "target_host", hosts);
    Reader::ReadIndexedValues(messages, "target_IP", ips);
    Reader::ReadIndexedValues(messages, "target_port", ports);
    Reader::ReadIndexedValues(messages, "target_protocol", protocols);
    Reader::ReadIndexedValues(messages, "target_priority", priorities);
    Reader::ReadIndexedValues(messages, "target_deviceID", deviceIds);
    Reader::ReadIndexedValues(messages, "target_status", statuses);
    Reader::ReadIndexedValues(messages, "target_ServerID", serverIds);
    return ConnectionsList_t::MakeTargets(hosts, ports, ips, priorities, protocols, deviceIds,
                                          statuses, serverIds);
}

}  // namespace ProvisionClientLib
