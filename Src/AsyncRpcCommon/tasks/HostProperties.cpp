#include "AsyncRpcCommon/tasks/HostProperties.h"

#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/filesystem/path.hpp>
#include <mutex>

#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "core/host/BootTime.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/settings/fileutils.h"
#include "core/settings/globals.h"
#include "core/text/version.h"
#include "netsys/AddressList.h"

namespace ywAsyncRpcCommon {

namespace {

// The host facts the server receives, in the order they are written.
constexpr const utf_char* kGlobalProvisionKeys[] = {
    "FQDNCOMPUTERNAME",
    "HOSTNAMECOMPUTERNAME",
    "COMPUTERTEXTUALSID",
    "OSVERSION",
    "OSTYPE",
    "DOMAINNAME",
    "FLATDOMAINNAME",
    "ISSTANDALONE",
    "DNSDOMAINNAME",
    "CANONICALNAME",
    "DISTINGUISHEDNAME",
    "NUMPROCESSORS",
    "OS_PROCESSOR_ARCHITECTURE",
    "PROCESSTOKENUSER",
    "OSDISTRO",
    "RUNTIME_OSTYPE",
    "RUNTIME_OSVERSION",
    "RUNTIME_OSDISTRO",
};

constexpr std::size_t kMaxPrintedProvisionKeys = 1000;

// Writes the query's addresses under the key when it succeeded with any.
void AddQueriedAddresses(CPropertyMap& map, const utf_string& key, int queryResult,
                         ywnetsys::address_list_t& addresses, QueryIP_t queryIp) {
    if (queryResult != 0 || addresses.empty()) return;
    if (queryIp & kQueryIpNoLoopback) ywnetsys::RemoveLoopbackIpAddresses(addresses);
    AddResultsToPropertyMap(map, key, addresses);
}

}  // namespace

void AddProvisionInformation(CPropertyMap& map, const utf_string& deviceId, QueryIP_t queryIp) {
    const utf_string computerName = ywCore::GetComputerName(true);
    map.Set("COMPUTERNAME", computerName);
    if (!deviceId.empty()) map.Set("deviceID", deviceId);
    YW_LOG_INFO << "COMPUTERNAME [" << computerName << "], deviceID [" << deviceId << "]";

    for (const utf_char* key : kGlobalProvisionKeys) SetGlobalProperty(map, key);
    SetVersionProperty(map, "FILEVERSION", "PRODUCTVERSION", utf_string());

    if (queryIp != kQueryIpNone) {
        ywnetsys::address_list_t addresses;
        int result = ywnetsys::GetIpAddresses(utf_string(), addresses);
        AddQueriedAddresses(map, "IPADDRESS", result, addresses, queryIp);
        result = ywnetsys::GetIp4Addresses(utf_string(), addresses);
        AddQueriedAddresses(map, "IP4ADDRESS", result, addresses, queryIp);
    }

    const utf_string bootTime = BootTimeText(ywCore::GetBootTime());
    map.Set("LastBootUpTime", bootTime);
    YW_LOG_VERBOSE << "LastBootUpTime [" << bootTime << "]";

    const utf_string logLevel = GetLogLevelName();
    map.Set("LogLevel", logLevel);
    YW_LOG_VERBOSE << "LogLevel [" << logLevel << "]";

    const utf_string agentCpu = ywCore::globals::instance()->GetPropertyValue("AGENTCPU").second;
    map.Set("AgentCPU", agentCpu);
    YW_LOG_VERBOSE << "agentCPU [" << agentCpu << "]";

    YW_LOG_INFO << "Base provision data: "
                << PrintPropertyMap(map, "\r\n", " ", SecretPropertyFilter(map),
                                    kMaxPrintedProvisionKeys);
}

bool SetGlobalProperty(CPropertyMap& map, const utf_string& name) {
    utf_string value;
    const bool found = ywCore::globals::instance()->GetProperty(name, value);
    if (found) map.Set(name, value);
    YW_LOG_VERBOSE << "property name [" << name << "], value [" << value << "], return code ["
                   << (found ? 1 : 0) << "]";
    return found;
}

bool SetVersionProperty(CPropertyMap& map, const utf_string& fileVersionKey,
                        const utf_string& productVersionKey, const utf_string& modulePath) {
    const utf_string module = modulePath.empty() ? zv::directories::GetProgramPath() : modulePath;
    utf_string text = "0.0.0.0";
    std::uint64_t packed = 0;
    ywCore::InitBuildVersion(packed);
    const bool exists = ywCore::QueryFileVersion(packed, module);
    if (exists) text = ywCore::PackedVersionText(packed);
    map.Set(fileVersionKey, text);
    map.Set(productVersionKey, text);
    YW_LOG_VERBOSE << "file property name [" << fileVersionKey << "], value [" << text
                   << "], product property name [" << productVersionKey << "], value [" << text
                   << "], module [" << module << "], return code [" << (exists ? 1 : 0) << "]";
    return exists;
}

utf_string GetLogLevelName() {
    const ywCore::logger* log = ywCore::logger::instance();
    return ywCore::GetLog4NetLevelName(log->is_enabled(), log->get_log_levels());
}

utf_string BootTimeText(const boost::posix_time::ptime& moment) {
    return boost::posix_time::to_iso_extended_string(moment);
}

namespace {

std::mutex g_addressQueryLock;
AddressQuery_t g_addressQuery;

AddressQuery_t InstalledAddressQuery() {
    std::lock_guard<std::mutex> lock(g_addressQueryLock);
    return g_addressQuery;
}

}  // namespace

AddressQuery_t SetAddressQueryForTests(AddressQuery_t query) {
    std::lock_guard<std::mutex> lock(g_addressQueryLock);
    std::swap(query, g_addressQuery);
    return query;
}

std::size_t GetComputerIpAddresses(std::list<utf_string>& addresses, const utf_string& computerName,
                                   unsigned flags) {
    ywnetsys::address_list_t found;
    if (const auto query = InstalledAddressQuery()) {
        query(found);
    } else if (ywnetsys::GetIpAddresses(computerName, found) != 0 || found.empty()) {
        ywnetsys::GetIp4Addresses(computerName, found);
    }
    if (flags & kQueryIpNoLoopback) ywnetsys::RemoveLoopbackIpAddresses(found);
    addresses.swap(found);
    return addresses.size();
}

bool AddComputerIpAddresses(CPropertyMap& map, const utf_string& key,
                            const utf_string& computerName) {
    std::list<utf_string> addresses;
    if (GetComputerIpAddresses(addresses, computerName, kQueryIpAllButLoopback) == 0) return false;
    AddResultsToPropertyMap(map, key, addresses);
    return true;
}

utf_string GetModuleLogFilePath(const utf_string& directory, const utf_string& modulePath) {
    return (boost::filesystem::path(directory) / boost::filesystem::path(modulePath).filename())
        .string();
}

utf_string GetProgramLogFilePath(const utf_string& directory) {
    return GetModuleLogFilePath(directory, zv::directories::GetProgramPath());
}

utf_string GetProgramFileInDirectory(const utf_string& directory) {
    return GetProgramLogFilePath(directory);
}

utf_string GetDefaultLogFilePath() {
    return GetProgramLogFilePath(zv::directories::GetLogsDirectory());
}

}  // namespace ywAsyncRpcCommon
