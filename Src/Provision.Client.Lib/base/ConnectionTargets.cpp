#include "Provision.Client.Lib/base/ConnectionTargets.h"

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <locale>
#include <regex>
#include <sstream>

#include "certmgmt/CertificateAgentConfig.h"
#include "netsys/AddressList.h"

namespace ProvisionClientLib {
namespace {

utf_string Trimmed(const utf_string& text) {
    return boost::algorithm::trim_copy(text);
}

bool EqualNoAsciiCase(const utf_string& a, const utf_string& b) {
    return boost::algorithm::iequals(a, b, std::locale::classic());
}

std::int32_t AddressKind(const utf_string& address) {
    if (ywnetsys::IsIPv4AddressText(address)) return 1;
    if (ywnetsys::IsIPv6AddressText(address)) return 2;
    return 0;
}

}  // namespace

utf_string Text(const ConnectionInfo_t& info) {
    std::ostringstream out;
    PrintConnectionInfo(out, info);
    return out.str();
}

ConnectionInfo_t::ConnectionInfo_t(const utf_string& host, const utf_string& ipAddress,
                                   const utf_string& port, const utf_string& protocol,
                                   const utf_string& priority, const utf_string& deviceId,
                                   const utf_string& status, const utf_string& serverId)
    : ServerID(Trimmed(serverId)),
      deviceID(Trimmed(deviceId)),
      host(Trimmed(host)),
      IPAddress(Trimmed(ipAddress)),
      port(Trimmed(port)),
      protocol(Trimmed(protocol)),
      priority(Trimmed(priority)) {
    if (this->protocol.empty()) this->protocol = "https";
    if (this->port.empty()) this->port = DefaultPortForProtocol(this->protocol);
    if (this->priority.empty()) this->priority = "0";
    SetStatus(Trimmed(status) == "1" ? 1 : 2);
}

ConnectionInfo_t::ConnectionInfo_t(const utf_string& host, const utf_string& ipAddress,
                                   const utf_string& port, const utf_string& protocol,
                                   const utf_string& priority, const utf_string& deviceId)
    : ConnectionInfo_t(host, ipAddress, port, protocol, priority, deviceId, "1", utf_string()) {}

void ConnectionInfo_t::SetStatus(std::int32_t value) {
    statusValue = value;
    status = value == 1 ? "1" : "2";
}

bool ConnectionInfo_t::IsSameConnection(const ConnectionInfo_t& other) const {
    using boost::algorithm::iequals;
    return iequals(host, other.host) && iequals(IPAddress, other.IPAddress) &&
           iequals(port, other.port) && iequals(protocol, other.protocol) &&
           iequals(ServerID, other.ServerID) && iequals(deviceID, other.deviceID);
}

std::vector<ConnectionTarget_t> ConnectionInfo_t::GetConnectionTargets() const {
    std::vector<ConnectionTarget_t> targets;
    if (!host.empty()) targets.emplace_back(*this, false);
    if (!IPAddress.empty() && !EqualNoAsciiCase(IPAddress, host)) targets.emplace_back(*this, true);
    return targets;
}

ConnectionTarget_t::ConnectionTarget_t(const ConnectionInfo_t& info, bool useIpAddress)
    : address(useIpAddress ? info.IPAddress : info.host),
      port(info.port),
      protocol(info.protocol),
      deviceID(info.deviceID),
      ServerID(info.ServerID),
      addressKind(AddressKind(address)),
      priority(PriorityValue(info.priority)) {}

bool ConnectionTarget_t::IsSameEndpoint(const ConnectionTarget_t& other) const {
    return EqualNoAsciiCase(address, other.address) && EqualNoAsciiCase(port, other.port) &&
           EqualNoAsciiCase(protocol, other.protocol);
}

utf_string DefaultPortForProtocol(const utf_string& protocol) {
    if (boost::algorithm::istarts_with(protocol, "https")) return "17778";
    if (boost::algorithm::istarts_with(protocol, "http")) return "17790";
    return "4092";
}

std::int32_t PriorityValue(const utf_string& priority) {
    // Only a sign and digits: the converter alone would also take forms such
    // as "1e3" for floating types, and this keeps the rule explicit.
    const std::size_t digits = !priority.empty() && (priority[0] == '+' || priority[0] == '-');
    if (digits == priority.size()) return 0;
    for (std::size_t i = digits; i < priority.size(); ++i) {
        if (priority[i] < '0' || priority[i] > '9') return 0;
    }
    std::int32_t value = 0;
    return boost::conversion::try_lexical_convert(priority, value) ? value : 0;
}

utf_string ValueAt(const std::vector<utf_string>& list, std::size_t index,
                   const boost::optional<utf_string>& defaultValue) {
    if (index < list.size() && !list[index].empty()) return list[index];
    return defaultValue ? *defaultValue : utf_string();
}

utf_string MakeIndexedKey(const utf_string& name, std::size_t index) {
    return name + std::to_string(index);
}

std::ostream& PrintConnectionInfo(std::ostream& out, const ConnectionInfo_t& info) {
    return out << "priority [" << info.priority << "], host [" << info.host << "], IP address ["
               << info.IPAddress << "], port [" << info.port << "], protocol [" << info.protocol
               << "], status [" << info.status << "], deviceID [" << info.deviceID
               << "], ServerID [" << info.ServerID << "]";
}

std::ostream& operator<<(std::ostream& out, const ConnectionTarget_t& target) {
    return out << "priority [" << target.priority << "], target [" << target.address << "], port ["
               << target.port << "], protocol [" << target.protocol << "], deviceID ["
               << target.deviceID << "], ServerID [" << target.ServerID << "]";
}

ConnectionsList_t::ConnectionsList_t(const std::vector<ConnectionInfo_t>& infos)
    : std::vector<ConnectionInfo_t>(infos) {
    SortByPriority();
}

ConnectionsList_t ConnectionsList_t::ReadConfigTargets(
    const ywAsyncRpcCommon::param_map_t& section) {
    return ReadConfigTargetsWith<ywAsyncRpcCommon::param_map_utility>(section);
}

ConnectionsList_t ConnectionsList_t::ConfigTargetsSectionImpl(
    const std::vector<utf_string>& hosts, const std::vector<utf_string>& ports,
    const std::vector<utf_string>& ipAddresses, const std::vector<utf_string>& priorities,
    const std::vector<utf_string>& protocols, const std::vector<utf_string>& deviceIds,
    const std::vector<utf_string>& statuses, const std::vector<utf_string>& serverIds) {
    const utf_string agentDeviceId = ywCertMgmt::CertificateAgentConfig::instance()->GetDeviceID();
    std::vector<ConnectionInfo_t> infos;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        ConnectionInfo_t info(ValueAt(hosts, i, utf_string("localhost")),
                              ValueAt(ipAddresses, i, utf_string("127.0.0.1")), ValueAt(ports, i),
                              ValueAt(protocols, i, utf_string("https")),
                              ValueAt(priorities, i, utf_string("0")),
                              ValueAt(deviceIds, i, agentDeviceId),
                              ValueAt(statuses, i, utf_string("1")), ValueAt(serverIds, i));
        YW_LOG_INFO << "index [" << i << "], " << Text(info) << "]";
        infos.push_back(std::move(info));
    }
    return ConnectionsList_t(infos);
}

ConnectionsList_t ConnectionsList_t::MakeTargets(
    const std::vector<utf_string>& hosts, const std::vector<utf_string>& ports,
    const std::vector<utf_string>& ipAddresses, const std::vector<utf_string>& priorities,
    const std::vector<utf_string>& protocols, const std::vector<utf_string>& deviceIds,
    const std::vector<utf_string>& statuses, const std::vector<utf_string>& serverIds) {
    const std::size_t n = std::min({hosts.size(), ports.size(), ipAddresses.size(),
                                    priorities.size(), protocols.size(), deviceIds.size()});
    const auto at = [](const std::vector<utf_string>& list, std::size_t i) {
        return i < list.size() ? list[i] : utf_string();
    };
    std::vector<ConnectionInfo_t> infos;
    infos.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        infos.emplace_back(hosts[i], ipAddresses[i], ports[i], protocols[i], priorities[i],
                           deviceIds[i], at(statuses, i), at(serverIds, i));
    }
    return ConnectionsList_t(infos);
}

void ConnectionsList_t::Assign(const std::vector<ConnectionInfo_t>& infos) {
    std::vector<ConnectionInfo_t>::operator=(infos);
    SortByPriority();
}

void ConnectionsList_t::SortByPriority() {
    std::stable_sort(begin(), end(), [](const ConnectionInfo_t& a, const ConnectionInfo_t& b) {
        return PriorityValue(a.priority) > PriorityValue(b.priority);
    });
    std::vector<ConnectionInfo_t> kept;
    kept.reserve(size());
    for (auto& info : *this) {
        const auto same =
            std::find_if(kept.begin(), kept.end(),
                         [&info](const ConnectionInfo_t& k) { return k.IsSameConnection(info); });
        if (same == kept.end()) {
            kept.push_back(std::move(info));
        } else if (info.statusValue == 1 && same->statusValue != 1) {
            same->SetStatus(1);
        }
    }
    std::vector<ConnectionInfo_t>::operator=(std::move(kept));
}

void ConnectionsList_t::MergeTargets(const ConnectionsList_t& other) {
    for (const auto& entry : other) {
        if (entry.statusValue != 1) continue;
        const auto same = std::find_if(begin(), end(), [&entry](const ConnectionInfo_t& info) {
            return info.IsSameConnection(entry);
        });
        if (same != end()) erase(same);
        push_back(entry);
    }
    SortByPriority();
}

bool IsTeredoAddress(const utf_string& address) {
    static const std::regex teredo("^2001:0{0,4}:");
    return std::regex_search(address, teredo);
}

bool IsTeredoTarget(const ConnectionInfo_t& target) {
    return IsTeredoAddress(target.IPAddress);
}

void RemoveTeredoTargets(ConnectionsList_t& targets) {
    const auto teredo = std::count_if(targets.begin(), targets.end(), IsTeredoTarget);
    const auto others = static_cast<std::ptrdiff_t>(targets.size()) - teredo;
    if (teredo == 0 || others == 0) return;
    targets.erase(std::remove_if(targets.begin(), targets.end(), IsTeredoTarget), targets.end());
}

void ConnectionsList_t::RemoveTeredoTargets() {
    ProvisionClientLib::RemoveTeredoTargets(*this);
}

}  // namespace ProvisionClientLib
