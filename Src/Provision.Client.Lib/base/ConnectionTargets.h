#pragma once
// The agent's management-server entries (connection infos), the addresses
// made from them to dial (connection targets), and the list of entries kept
// in descending order of priority without duplicates, read from and written
// to the configuration section "target".
#include <boost/algorithm/string/predicate.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "AsyncRpcCommon/config/ParamMapUtility.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/base/types.h"
#include "core/logging/logsite.h"
#include "core/settings/XmlParameters.h"

namespace ProvisionClientLib {

struct ConnectionTarget_t;

// One server entry. Built from texts it is trimmed and never has an empty
// port, protocol or priority, and its status is "1" or "2"; a
// default-constructed one is an empty placeholder (status value 0).
struct ConnectionInfo_t {
    utf_string ServerID;
    utf_string deviceID;
    utf_string host;
    utf_string IPAddress;
    utf_string port;
    utf_string protocol;
    utf_string priority;
    utf_string status;
    std::int32_t statusValue = 0;

    ConnectionInfo_t() = default;
    ConnectionInfo_t(const utf_string& host, const utf_string& ipAddress, const utf_string& port,
                     const utf_string& protocol, const utf_string& priority,
                     const utf_string& deviceId, const utf_string& status,
                     const utf_string& serverId);
    // A server given on the command line: status "1", no ServerID.
    ConnectionInfo_t(const utf_string& host, const utf_string& ipAddress, const utf_string& port,
                     const utf_string& protocol, const utf_string& priority,
                     const utf_string& deviceId);

    // 1 gives "1"; every other value gives "2" (the value itself is kept).
    void SetStatus(std::int32_t value);
    // Host, IP address, port, protocol, ServerID and device ID equal without
    // case; priority and status take no part.
    bool IsSameConnection(const ConnectionInfo_t& other) const;
    // The target by host name (when there is one), then the one by IP address
    // (when there is one and it is not the host name again).
    std::vector<ConnectionTarget_t> GetConnectionTargets() const;
};

// One address to dial.
struct ConnectionTarget_t {
    utf_string address;
    utf_string port;
    utf_string protocol;
    utf_string deviceID;
    utf_string ServerID;
    // 0 host name (or empty), 1 IPv4, 2 IPv6.
    std::int32_t addressKind = 0;
    std::int32_t priority = 0;

    ConnectionTarget_t() = default;
    ConnectionTarget_t(const ConnectionInfo_t& info, bool useIpAddress);

    // Address, port and protocol equal without ASCII case.
    bool IsSameEndpoint(const ConnectionTarget_t& other) const;
};

// The default port of a protocol, by prefix and without case: "https..."
// 17778, "http..." 17790, anything else 4092.
utf_string DefaultPortForProtocol(const utf_string& protocol);
// A signed decimal with at most one sign and nothing around it, within the
// 32-bit range; any other text counts as 0.
std::int32_t PriorityValue(const utf_string& priority);
// The element at the index when there is one and it is not empty; otherwise
// the default (empty when there is none).
utf_string ValueAt(const std::vector<utf_string>& list, std::size_t index,
                   const boost::optional<utf_string>& defaultValue = boost::none);
// "host" and 3 give "host3".
utf_string MakeIndexedKey(const utf_string& name, std::size_t index);

// "priority [..], host [..], IP address [..], port [..], protocol [..],
// status [..], deviceID [..], ServerID [..]"
std::ostream& PrintConnectionInfo(std::ostream& out, const ConnectionInfo_t& info);
// The same text as a string.
utf_string Text(const ConnectionInfo_t& info);
// "priority [..], target [..], port [..], protocol [..], deviceID [..],
// ServerID [..]"
std::ostream& operator<<(std::ostream& out, const ConnectionTarget_t& target);

// Whether the address starts with "2001:", up to four "0" and ":" (a Teredo
// tunnel address, which the first reading after an upgrade drops from a list
// that has other addresses).
bool IsTeredoAddress(const utf_string& address);
bool IsTeredoTarget(const ConnectionInfo_t& target);

// Connection infos in descending order of priority, no two the same
// connection, after every building or merging operation.
class ConnectionsList_t : public std::vector<ConnectionInfo_t> {
public:
    ConnectionsList_t() = default;
    explicit ConnectionsList_t(const std::vector<ConnectionInfo_t>& infos);

    // The section "target" under the root; found is false (and a warning is
    // logged) only when the section is missing or has no entries. Where a
    // missing section is expected (a configuration that is yet to be
    // provisioned), the line is information instead.
    template <class READER = ywAsyncRpcCommon::param_map_utility,
              class SOURCE = ywAsyncRpcCommon::CMapXml>
    static ConnectionsList_t ConfigTargets(const SOURCE& document, const utf_string& root,
                                           bool& found, bool missingExpected = false);
    // The entries of a "target" section, with their defaults.
    static ConnectionsList_t ReadConfigTargets(const ywAsyncRpcCommon::param_map_t& section);
    template <class READER>
    static ConnectionsList_t ReadConfigTargetsWith(const ywAsyncRpcCommon::param_map_t& section);
    // One info per host; the other lists fill in with the section defaults.
    static ConnectionsList_t ConfigTargetsSectionImpl(
        const std::vector<utf_string>& hosts, const std::vector<utf_string>& ports,
        const std::vector<utf_string>& ipAddresses, const std::vector<utf_string>& priorities,
        const std::vector<utf_string>& protocols, const std::vector<utf_string>& deviceIds,
        const std::vector<utf_string>& statuses, const std::vector<utf_string>& serverIds);
    // One info per index present in all of the first six lists, without
    // section defaults (a missing status is 2).
    static ConnectionsList_t MakeTargets(
        const std::vector<utf_string>& hosts, const std::vector<utf_string>& ports,
        const std::vector<utf_string>& ipAddresses, const std::vector<utf_string>& priorities,
        const std::vector<utf_string>& protocols, const std::vector<utf_string>& deviceIds,
        const std::vector<utf_string>& statuses, const std::vector<utf_string>& serverIds);

    void Assign(const std::vector<ConnectionInfo_t>& infos);
    // Stable by descending priority value; of the same connections the first
    // stays, with status 1 when any of them had it.
    void SortByPriority();
    // The status-1 entries of the other list replace their same connections
    // here (or are added); then sorted.
    void MergeTargets(const ConnectionsList_t& other);
    // Drops the targets with a Teredo IP address, keeping the order of the
    // others, only when the list holds both kinds.
    void RemoveTeredoTargets();

    // Replaces every "target" section under the document's root by one with
    // the indexed entries of this list.
    template <class DESTINATION = ywAsyncRpcCommon::CMapXml>
    void SetupConfigTargets(DESTINATION& document) const;
};

// The member form's work on any list of targets.
void RemoveTeredoTargets(ConnectionsList_t& targets);

template <class READER, class SOURCE>
ConnectionsList_t ConnectionsList_t::ConfigTargets(const SOURCE& document, const utf_string& root,
                                                   bool& found, bool missingExpected) {
    found = true;
    ywAsyncRpcCommon::param_map_t section;
    if (const auto* node = document.FindChild(root + "." + "target")) {
        for (const auto& child : *node) {
            if (ywCore::xml::IsElementName(child.first)) section[child.first] = child.second.data();
        }
    }
    if (!section.empty()) return ReadConfigTargetsWith<READER>(section);
    found = false;
    YW_LOG(missingExpected ? ywCore::logger::info : ywCore::logger::warning)
        << "config section ["
        << "target"
        << "] is missing or cannot be read";
    return ConnectionsList_t();
}

template <class READER>
ConnectionsList_t ConnectionsList_t::ReadConfigTargetsWith(
    const ywAsyncRpcCommon::param_map_t& section) {
    std::vector<utf_string> hosts, ports, protocols, ipAddresses, priorities, deviceIds, statuses,
        serverIds;
    READER::ReadIndexedValues(section, "host", hosts);
    READER::ReadIndexedValues(section, "port", ports);
    READER::ReadIndexedValues(section, "protocol", protocols);
    READER::ReadIndexedValues(section, "IPAddress", ipAddresses);
    READER::ReadIndexedValues(section, "priority", priorities);
    READER::ReadIndexedValues(section, "deviceID", deviceIds);
    READER::ReadIndexedValues(section, "status", statuses);
    READER::ReadIndexedValues(section, "serverID", serverIds);
    return ConfigTargetsSectionImpl(hosts, ports, ipAddresses, priorities, protocols, deviceIds,
                                    statuses, serverIds);
}

template <class DESTINATION>
void ConnectionsList_t::SetupConfigTargets(DESTINATION& document) const {
    YW_LOG_VERBOSE << "connections counter [" << size() << "]";
    if (auto* root = document.FindChild(document.GetRootName())) {
        for (auto it = root->begin(); it != root->end();) {
            if (boost::algorithm::iequals(it->first, "target")) {
                it = root->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::size_t i = 0; i < size(); ++i) {
        const ConnectionInfo_t& info = (*this)[i];
        const std::pair<const utf_char*, const utf_string*> entries[] = {
            {"host", &info.host},           {"port", &info.port},
            {"IPAddress", &info.IPAddress}, {"protocol", &info.protocol},
            {"priority", &info.priority},   {"deviceID", &info.deviceID},
            {"status", &info.status},       {"serverID", &info.ServerID}};
        for (const auto& entry : entries) {
            document.SetValue("target", MakeIndexedKey(entry.first, i), *entry.second);
        }
    }
}

}  // namespace ProvisionClientLib
