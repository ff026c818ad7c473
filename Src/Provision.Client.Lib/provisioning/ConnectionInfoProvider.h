#pragma once
// Where provisioning connects: the one connection the user chose, and the
// endpoints made from it that the client loop dials. Also the target list
// that the server's provisioning result messages carry.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "AsyncRpcCommon/config/ParamMapUtility.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

// The provisioning executer's source of connection endpoints. Every
// operation takes the provider's own mutex.
class SimpleConnectionInfoProvider {
public:
    SimpleConnectionInfoProvider() = default;
    SimpleConnectionInfoProvider(const SimpleConnectionInfoProvider&) = delete;
    SimpleConnectionInfoProvider& operator=(const SimpleConnectionInfoProvider&) = delete;

    // Replaces the connection list by this one connection and merges its
    // endpoints into the target map.
    void SetTargets(const ConnectionInfo_t& connection);
    // The first connection of the list; left unchanged (with a warning) when
    // none is set.
    void TryGetConnectionInfo(ConnectionInfo_t& info) const;
    // The endpoint for the next connection attempt; throws std::runtime_error
    // when there is none.
    ConnectionTarget_t GetTarget();
    // Merges the endpoints of the list into the target map: confirmed
    // entries keep their use count (and move to their new priority), the
    // others are dropped. Called with the mutex held.
    void UpdateTargets(const ConnectionsList_t& list);

private:
    struct Entry {
        ConnectionTarget_t target;
        bool seen = false;
        std::int32_t useCount = 0;
    };
    // Highest priority first; equal priorities keep their insertion order.
    using TargetSet_t = std::multimap<std::int32_t, Entry, std::greater<std::int32_t>>;

    mutable std::recursive_mutex m_mutex;
    ConnectionsList_t m_connections;
    // By server ID, compared byte by byte.
    std::map<utf_string, TargetSet_t> m_targets;
};

// The targets that the messages name with the indexed keys "target_host",
// "target_IP", "target_port", "target_protocol", "target_priority",
// "target_deviceID", "target_status" and "target_ServerID": one connection
// per index present in the first six lists.
ConnectionsList_t ReadMessageTargets(const ywAsyncRpcCommon::param_map_t& messages);

}  // namespace ProvisionClientLib
