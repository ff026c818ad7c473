#include "netsys/AddressList.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/logging/logsite.h"

namespace ywnetsys {

namespace {

constexpr const char* kIPv6LiteralDomain = ".ipv6-literal.net";

// The longest address part in front of a "%" zone.
constexpr std::size_t kMaxZonedAddressLength = 63;

using IPv6Bytes = std::array<unsigned char, 16>;

// The IPv6 parse with an optional "%" zone: the part before the first "%"
// (at most 63 characters) must be an address; whatever follows, an
// interface name or number, is accepted unchecked, so a zone naming an
// interface this machine lacks is no reason to refuse the text. errno is
// cleared first and must still be clear afterwards.
bool ParseIPv6(const utf_string& text, IPv6Bytes& bytes) {
    const std::size_t zone = text.find('%');
    if (zone != utf_string::npos && zone > kMaxZonedAddressLength) return false;
    const utf_string address = text.substr(0, zone);
    errno = 0;
    in6_addr parsed;
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1 || errno != 0) return false;
    std::memcpy(bytes.data(), parsed.s6_addr, bytes.size());
    return true;
}

bool ParseIPv4(const utf_string& text, in_addr& address) {
    errno = 0;
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && errno == 0;
}

const char* FamilyName(int family) {
    switch (family) {
        case AF_PACKET:
            return "AF_PACKET";
        case AF_INET:
            return "AF_INET";
        case AF_INET6:
            return "AF_INET6";
        default:
            return "???";
    }
}

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

int ListAddresses(bool withIPv6, address_list_t& addresses) {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return errno;
    const std::unique_ptr<ifaddrs, IfAddrsDeleter> interfaces(raw);

    address_list_t found;
    for (const ifaddrs* entry = interfaces.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        YW_LOG_VERBOSE << "[" << entry->ifa_name << "] " << FamilyName(family) << " (" << family
                       << ")";
        if (family != AF_INET && !(withIPv6 && family == AF_INET6)) continue;
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::array<char, NI_MAXHOST> host{};
        const int rc = ::getnameinfo(entry->ifa_addr, length, host.data(), host.size(), nullptr, 0,
                                     NI_NUMERICHOST);
        if (rc != 0) {
            YW_LOG_WARN << "getnameinfo() failed [" << ::gai_strerror(rc) << "], code [" << rc
                        << "]";
            continue;
        }
        found.emplace_back(host.data());
        YW_LOG_VERBOSE << "address [" << host.data() << "]";
    }
    addresses.swap(found);
    return 0;
}

}  // namespace

bool IsIPv4AddressText(const utf_string& text) {
    in_addr address;
    return ParseIPv4(text, address);
}

bool IsIPv6AddressText(const utf_string& text) {
    IPv6Bytes bytes;
    return ParseIPv6(text, bytes);
}

bool DoesLookLikeIPv4(const utf_string& text) {
    bool result = false;
    if (!text.empty()) {
        std::vector<utf_string> pieces;
        boost::algorithm::split(pieces, text, boost::algorithm::is_any_of("."),
                                boost::algorithm::token_compress_on);
        result = pieces.size() <= 4 &&
                 std::all_of(pieces.begin(), pieces.end(), [](const utf_string& piece) {
                     return !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) {
                         return c >= '0' && c <= '9';
                     });
                 });
    }
    YW_LOG_VERBOSE << "address [" << text << "], returns [" << (result ? 1 : 0) << "]";
    return result;
}

bool DoesLookLikeIPv6(const utf_string& text) {
    const bool result = text.find(':') != utf_string::npos;
    YW_LOG_VERBOSE << "address [" << text << "], returns [" << (result ? 1 : 0) << "]";
    return result;
}

bool IsLoopback(const utf_string& text) {
    IPv6Bytes bytes;
    if (ParseIPv6(text, bytes)) {
        return std::all_of(bytes.begin(), bytes.end() - 1,
                           [](unsigned char b) { return b == 0; }) &&
               bytes.back() == 1;
    }
    in_addr address;
    if (ParseIPv4(text, address)) {
        return reinterpret_cast<const unsigned char*>(&address.s_addr)[0] == 127;
    }
    const int error = errno != 0 ? errno : EINVAL;
    YW_LOG_WARN << "failed with error ["
                << boost::system::error_code(error, boost::system::system_category())
                << "] for IP address [" << text << "]";
    return false;
}

void BracketIPv6Address(utf_string& text) {
    if (!DoesLookLikeIPv6(text)) return;
    if (text.front() == '[' || text.back() == ']') return;
    text = "[" + text + "]";
}

utf_string FindFirstIPv6Address(const address_list_t& addresses) {
    for (const auto& address : addresses) {
        if (DoesLookLikeIPv6(address)) return address;
    }
    return utf_string();
}

utf_string FindFirstIPv4Address(const address_list_t& addresses) {
    for (const auto& address : addresses) {
        if (DoesLookLikeIPv4(address)) return address;
    }
    return utf_string();
}

utf_string GetIPv6LiteralHostName(const utf_string& text) {
    utf_string name = text;
    std::replace(name.begin(), name.end(), ':', '-');
    std::replace(name.begin(), name.end(), '%', 's');
    name += kIPv6LiteralDomain;
    if (name.front() == '-') name.insert(name.begin(), '0');
    return name;
}

int GetIp4Addresses(const utf_string& /*name*/, address_list_t& addresses) {
    return ListAddresses(false, addresses);
}

int GetIpAddresses(const utf_string& /*name*/, address_list_t& addresses) {
    return ListAddresses(true, addresses);
}

int RemoveLoopbackIpAddresses(address_list_t& addresses) {
    const std::size_t before = addresses.size();
    addresses.remove_if([](const utf_string& address) { return IsLoopback(address); });
    YW_LOG_VERBOSE << "[" << before - addresses.size()
                   << "] loopback IP address(s) removed, returns IP address(s) size ["
                   << addresses.size() << "]";
    return 0;
}

utf_string GetFirstIp4Address(const utf_string& name, bool skipLoopback) {
    address_list_t addresses;
    if (GetIp4Addresses(name, addresses) != 0 || addresses.empty()) return utf_string();
    const utf_string first = addresses.front();
    if (skipLoopback) RemoveLoopbackIpAddresses(addresses);
    return addresses.empty() ? first : addresses.front();
}

int GetLoopbackIpAddresses(address_list_t& addresses) {
    const int rc = GetIpAddresses("localhost", addresses);
    if (rc != 0) return rc;
    addresses.remove_if([](const utf_string& address) { return !IsLoopback(address); });
    return 0;
}

}  // namespace ywnetsys
