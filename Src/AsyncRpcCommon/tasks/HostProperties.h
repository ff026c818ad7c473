#pragma once
// The facts the agent reports about its host when it provisions, registers
// and answers a details request, and the machine's address list and default
// log file paths. The server reads the keys and value forms as they are.
#include <boost/date_time/posix_time/ptime.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

// Whether AddProvisionInformation adds the machine's IP addresses: 0 adds
// none, any other value adds them; kQueryIpNoLoopback also drops loopback
// addresses. Callers pass 0 or kQueryIpAllButLoopback.
using QueryIP_t = std::uint32_t;
constexpr QueryIP_t kQueryIpNone = 0;
constexpr QueryIP_t kQueryIpAddresses = 1;
constexpr QueryIP_t kQueryIpNoLoopback = 4;
constexpr QueryIP_t kQueryIpAllButLoopback = kQueryIpAddresses | kQueryIpNoLoopback;

// Writes, in this order: "COMPUTERNAME", "deviceID" (when the ID is not
// empty), the host's global properties that are set, "FILEVERSION" and
// "PRODUCTVERSION", the addresses under "IPADDRESS", "IPADDRESS1", ... and
// "IP4ADDRESS", ... (when asked for), "LastBootUpTime", "LogLevel" and
// "AgentCPU". A host name that cannot be read throws ywException before
// anything is written.
void AddProvisionInformation(CPropertyMap& map, const utf_string& deviceId, QueryIP_t queryIp);

// Copies the global property of that name into the map; false, with the map
// unchanged, when it is not set.
bool SetGlobalProperty(CPropertyMap& map, const utf_string& name);
// Writes the version text of the module (the running program when empty)
// under both keys: the program's built-in version when the file exists,
// "0.0.0.0" when it does not. Returns whether it exists.
bool SetVersionProperty(CPropertyMap& map, const utf_string& fileVersionKey,
                        const utf_string& productVersionKey, const utf_string& modulePath);
// "OFF", or the name of the lowest level the process logger passes.
utf_string GetLogLevelName();
// The boot moment as the server expects it: "YYYY-MM-DDTHH:MM:SS", with
// ".ffffff" only when the microseconds are not zero; no zone.
utf_string BootTimeText(const boost::posix_time::ptime& moment);

// Replaces the list with the machine's IPv4 and IPv6 addresses (the IPv4
// ones alone when that query fails or finds none), without loopback ones
// when the flags hold kQueryIpNoLoopback; returns how many. The computer name
// is not consulted.
std::size_t GetComputerIpAddresses(std::list<utf_string>& addresses, const utf_string& computerName,
                                   unsigned flags);
// The machine's addresses as GetComputerIpAddresses finds them, before it
// drops the loopback ones: the system's interface query until a test
// installs a list maker of its own (an empty one restores the system's).
// Returns the one it replaces.
using AddressQuery_t = std::function<void(std::list<utf_string>& addresses)>;
AddressQuery_t SetAddressQueryForTests(AddressQuery_t query);
// Writes the machine's non-loopback addresses under the key, key + "1", ...;
// true when there was at least one.
bool AddComputerIpAddresses(CPropertyMap& map, const utf_string& key,
                            const utf_string& computerName);

// The directory joined with the file-name part of the module path (the
// part after its last "/", "." when it ends with "/").
utf_string GetModuleLogFilePath(const utf_string& directory, const utf_string& modulePath);
// The same for the running program.
utf_string GetProgramLogFilePath(const utf_string& directory);
// The same: the directory joined with the running program's file name.
utf_string GetProgramFileInDirectory(const utf_string& directory);
// The running program's log file in the logs directory.
utf_string GetDefaultLogFilePath();

}  // namespace ywAsyncRpcCommon
