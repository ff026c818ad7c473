// Address texts and the machine's own interface addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "netsys/AddressList.h"

namespace {

using ywnetsys::address_list_t;
using zvtest::LinesContaining;
using zvtest::StartLogCapture;

struct TextCase {
    const char* text;
    bool expected;
};

TEST(AddressTextTest, LooksLikeIPv4CountsDigitPiecesWithoutRanges) {
    StartLogCapture();
    const TextCase cases[] = {
        {"", false},        {"1", true},         {"1.2.3.4", true},   {"1.2.3.4.5", false},
        {"1..2", true},     {".1", false},       {"1.", false},       {"256.300.1.1", true},
        {"1.2.3.a", false}, {" 1.2.3.4", false}, {"999.1.1.1", true}, {"1.2\xb3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ywnetsys::DoesLookLikeIPv4(c.text), c.expected) << "[" << c.text << "]";
    }
    EXPECT_EQ(LinesContaining("address [1..2], returns [1]").size(), 1u);
}

TEST(AddressTextTest, LooksLikeIPv6NeedsAColon) {
    const TextCase cases[] = {
        {"::1", true}, {"[fe80::1]", true}, {"host:8080", true}, {"10.0.0.1", false}, {"", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(ywnetsys::DoesLookLikeIPv6(c.text), c.expected) << c.text;
    }
}

TEST(AddressTextTest, StrictParsersAcceptOnlyWholeAddresses) {
    const std::string longAddress(64, '1');
    const TextCase v6[] = {
        {"fe80::1%lo", true},
        {"2001:db8::1%anything", true},
        {"::ffff:1.2.3.4", true},
        {"1.2.3.4", false},
        {"::1", true},
        {"gggg::1", false},
    };
    for (const auto& c : v6) EXPECT_EQ(ywnetsys::IsIPv6AddressText(c.text), c.expected) << c.text;
    EXPECT_FALSE(ywnetsys::IsIPv6AddressText(longAddress + "%eth0"));

    const TextCase v4[] = {
        {"1.2.3.4", true}, {"127.1", false}, {"1.2.3.256", false}, {"::1", false}};
    for (const auto& c : v4) EXPECT_EQ(ywnetsys::IsIPv4AddressText(c.text), c.expected) << c.text;
}

// The zone after "%" is taken as it stands: a number, or the name of an
// interface this machine may not have.
TEST(AddressTextTest, ZoneIsAcceptedUnchecked) {
    StartLogCapture();
    const TextCase cases[] = {
        {"fe80::1%eth9", true},   {"fe80::1%7", true},
        {"ff02::1%wlan0", true},  {"fe80::1%no-such-interface-anywhere", true},
        {"fe80::1%", true},       {"fe80::1%%", true},
        {"fe80::1%eth0%1", true}, {"%eth0", false},
        {"fe80::g%eth9", false},  {"1.2.3.4%eth9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ywnetsys::IsIPv6AddressText(c.text), c.expected) << c.text;

    // The address kinds read the zoned texts the same way.
    EXPECT_TRUE(ywnetsys::IsLoopback("::1%7"));
    EXPECT_TRUE(ywnetsys::IsLoopback("0:0:0:0:0:0:0:1%wlan0"));
    EXPECT_FALSE(ywnetsys::IsLoopback("fe80::1%eth9"));
    EXPECT_TRUE(LinesContaining("failed with error").empty());
    address_list_t list{"fe80::1%eth9", "::1%7", "10.0.0.5"};
    EXPECT_EQ(ywnetsys::RemoveLoopbackIpAddresses(list), 0);
    EXPECT_EQ(list, (address_list_t{"fe80::1%eth9", "10.0.0.5"}));
}

TEST(AddressTextTest, LoopbackIsColonColonOneOr127) {
    StartLogCapture();
    const TextCase cases[] = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", false},
        {"10.0.0.1", false},
        {"::2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ywnetsys::IsLoopback(c.text), c.expected) << c.text;
    EXPECT_TRUE(LinesContaining("failed with error").empty());

    EXPECT_FALSE(ywnetsys::IsLoopback("localhost"));
    EXPECT_EQ(LinesContaining("failed with error [system:22] for IP address [localhost]").size(),
              1u);
}

TEST(AddressTextTest, BracketingOnlyWrapsBareIPv6) {
    const struct {
        const char* before;
        const char* after;
    } cases[] = {{"fe80::1", "[fe80::1]"}, {"[fe80::1]", "[fe80::1]"}, {"fe80::1]", "fe80::1]"},
                 {"[fe80::1", "[fe80::1"}, {"10.0.0.1", "10.0.0.1"},   {"", ""}};
    for (const auto& c : cases) {
        std::string text = c.before;
        ywnetsys::BracketIPv6Address(text);
        EXPECT_EQ(text, c.after);
    }
}

TEST(AddressTextTest, LiteralHostNamesAndFirstPicks) {
    EXPECT_EQ(ywnetsys::GetIPv6LiteralHostName("fe80::1%4"), "fe80--1s4.ipv6-literal.net");
    EXPECT_EQ(ywnetsys::GetIPv6LiteralHostName("::1"), "0--1.ipv6-literal.net");
    EXPECT_EQ(ywnetsys::GetIPv6LiteralHostName("2001:db8::"), "2001-db8--.ipv6-literal.net");

    const address_list_t list{"host", "10.0.0.5", "fe80::1", "10.0.0.6"};
    EXPECT_EQ(ywnetsys::FindFirstIPv4Address(list), "10.0.0.5");
    EXPECT_EQ(ywnetsys::FindFirstIPv6Address(list), "fe80::1");
    EXPECT_EQ(ywnetsys::FindFirstIPv6Address(address_list_t{"a", "b"}), "");
}

TEST(AddressTextTest, RemovingLoopbacksKeepsEverythingElseInOrder) {
    StartLogCapture();
    address_list_t list{"127.0.0.1", "10.0.0.5", "::1", "server.example", "fe80::1%eth0"};
    EXPECT_EQ(ywnetsys::RemoveLoopbackIpAddresses(list), 0);
    EXPECT_EQ(list, (address_list_t{"10.0.0.5", "server.example", "fe80::1%eth0"}));
    EXPECT_EQ(LinesContaining("[2] loopback IP address(s) removed, returns IP address(s) size [3]")
                  .size(),
              1u);

    address_list_t empty;
    EXPECT_EQ(ywnetsys::RemoveLoopbackIpAddresses(empty), 0);
    EXPECT_EQ(LinesContaining("[0] loopback IP address(s) removed, returns IP address(s) size [0]")
                  .size(),
              1u);
}

// The IPv4 address of the loopback interface as the kernel reports it for
// the interface ("" when it has none).
std::string LoopbackInterfaceAddress() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string text;
    if (::ioctl(fd, SIOCGIFADDR, &request) == 0) {
        char buffer[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, buffer, sizeof(buffer))) text = buffer;
    }
    ::close(fd);
    return text;
}

bool Contains(const address_list_t& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

TEST(MachineAddressTest, ListsReplaceTheCallersEntries) {
    StartLogCapture();
    address_list_t v4{"stale"};
    ASSERT_EQ(ywnetsys::GetIp4Addresses("ignored", v4), 0);
    EXPECT_FALSE(Contains(v4, "stale"));
    EXPECT_TRUE(std::all_of(v4.begin(), v4.end(), ywnetsys::IsIPv4AddressText));
    const bool loopbackHas127 = LoopbackInterfaceAddress() == "127.0.0.1";
    // Where the loopback interface carries 127.0.0.1, the list shows it.
    EXPECT_EQ(Contains(v4, "127.0.0.1"), loopbackHas127);

    address_list_t all;
    ASSERT_EQ(ywnetsys::GetIpAddresses("ignored", all), 0);
    for (const auto& address : v4) EXPECT_TRUE(Contains(all, address)) << address;
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const std::string& a) {
        return ywnetsys::IsIPv4AddressText(a) || ywnetsys::IsIPv6AddressText(a);
    }));
    // Link-layer entries are logged, never listed.
    EXPECT_FALSE(LinesContaining("] AF_PACKET (17)").empty());
    EXPECT_FALSE(LinesContaining("] AF_INET (2)").empty());

    address_list_t loopbacks;
    ASSERT_EQ(ywnetsys::GetLoopbackIpAddresses(loopbacks), 0);
    EXPECT_EQ(Contains(loopbacks, "127.0.0.1"), loopbackHas127);
    EXPECT_TRUE(std::all_of(loopbacks.begin(), loopbacks.end(), ywnetsys::IsLoopback));

    const std::string first = ywnetsys::GetFirstIp4Address("ignored", true);
    const bool onlyLoopback = std::all_of(v4.begin(), v4.end(), ywnetsys::IsLoopback);
    EXPECT_EQ(ywnetsys::IsLoopback(first), onlyLoopback) << first;
    EXPECT_EQ(ywnetsys::GetFirstIp4Address("ignored", false), v4.front());
}

}  // namespace
