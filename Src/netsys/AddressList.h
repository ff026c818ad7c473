#pragma once
// Address texts: classification, bracketing and picks, and the IP addresses
// of the machine's own interfaces.
#include <list>

#include "core/base/types.h"

namespace ywnetsys {

using address_list_t = std::list<utf_string>;

// The whole text is a dotted-decimal IPv4 address (four parts).
bool IsIPv4AddressText(const utf_string& text);
// The text is an IPv6 address, optionally followed by "%" and a zone that is
// not checked (an interface name or number, present here or not); the
// address part in front of the "%" is at most 63 characters.
bool IsIPv6AddressText(const utf_string& text);
// Loose tests: at most four non-empty all-digit pieces between dots (no range
// check); at least one ":".
bool DoesLookLikeIPv4(const utf_string& text);
bool DoesLookLikeIPv6(const utf_string& text);
// ::1, or an IPv4 address whose first byte is 127; false (with a warning
// line) for a text that is no address.
bool IsLoopback(const utf_string& text);

// Puts an IPv6-looking text that is not bracketed yet in square brackets.
void BracketIPv6Address(utf_string& text);
// The first entry that looks like an address of the family, or "".
utf_string FindFirstIPv6Address(const address_list_t& addresses);
utf_string FindFirstIPv4Address(const address_list_t& addresses);
// The host-name form of an IPv6 literal: ":" becomes "-", "%" becomes "s",
// the literal domain is appended, and a leading "-" gets a "0" in front.
utf_string GetIPv6LiteralHostName(const utf_string& text);

// Replace the list with the IPv4 (or IPv4 and IPv6) addresses of every
// interface, in the system's order; 0, or the errno of the interface query
// (the list is then left as it was). The name is not consulted.
int GetIp4Addresses(const utf_string& name, address_list_t& addresses);
int GetIpAddresses(const utf_string& name, address_list_t& addresses);
// Removes the loopback entries; always 0.
int RemoveLoopbackIpAddresses(address_list_t& addresses);
// The first IPv4 address, skipping loopback ones when asked to unless there
// is no other; "" when there is none.
utf_string GetFirstIp4Address(const utf_string& name, bool skipLoopback);
// The machine's loopback addresses; 0 or the errno of the interface query.
int GetLoopbackIpAddresses(address_list_t& addresses);

}  // namespace ywnetsys
