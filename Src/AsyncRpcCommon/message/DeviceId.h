#pragma once
// Device IDs: a base identifier followed by a suffix, beginning with a dot,
// that tells the kind of peer. Suffixes compare byte for byte, with regard
// to letter case.
#include <utility>

#include "core/base/types.h"

namespace ywAsyncRpcCommon {

constexpr const utf_char* kAmsDeviceSuffix = ".ZUR";
constexpr const utf_char* kAmsFilesDeviceSuffix = ".AMSF";
constexpr const utf_char* kAgentDeviceSuffix = ".YWA";
constexpr const utf_char* kAgentFilesDeviceSuffix = ".YWAF";
constexpr const utf_char* kWorkerProcessDeviceSuffix = ".YWWP";
constexpr const utf_char* kProvisioningDeviceSuffix = ".YWPROV";

// From the first dot to the end, or empty when there is no dot.
utf_string GetDeviceIDSuffix(const utf_string& deviceId);
// With a suffix: the ID ends with it. With an empty suffix: the ID has a dot.
bool HasSuffixDeviceID(const utf_string& deviceId, const utf_string& suffix);
// The text before the first dot and true, or the whole ID and false.
std::pair<utf_string, bool> GetNoSuffixDeviceID(const utf_string& deviceId);
// The ID without the suffix and true when it ends with it (an empty suffix
// always matches), otherwise the whole ID and false.
std::pair<utf_string, bool> GetNoSuffixDeviceID(const utf_string& deviceId,
                                                const utf_string& suffix);
// The base ID with the suffix appended, unless it already ends with it; a
// base ID in braces loses them first.
utf_string GetDefaultConnectDeviceID(const utf_string& baseId, const utf_string& suffix);

utf_string GetAmsDeviceID(const utf_string& baseId);
utf_string GetAmsFilesDeviceID(const utf_string& baseId);
utf_string GetAgentDeviceID(const utf_string& baseId);
utf_string GetAgentFilesDeviceID(const utf_string& baseId);
utf_string GetWorkerProcessDeviceID(const utf_string& baseId);

}  // namespace ywAsyncRpcCommon
