#include "Agent.Service.Lib/handlers/ConnectionInfoJson.h"

namespace {

constexpr const char* kRequired[] = {"id", "hostname", "ip", "port"};

// An optional member's text; absent reads as the default.
utf_string Optional(const zv::rjson& json, const char* key, const char* absent) {
    return json.has(key) ? json.at(key).to_string() : utf_string(absent);
}

}  // namespace

ProvisionClientLib::ConnectionInfo_t ConnectionInfoFromJson(const zv::rjson& json) {
    // Read in this order so that the first bad member is the one reported.
    const utf_string deviceId = json.at(kRequired[0]).to_string();
    const utf_string host = json.at(kRequired[1]).to_string();
    const utf_string ipAddress = json.at(kRequired[2]).to_string();
    const utf_string port = json.at(kRequired[3]).to_string();
    const utf_string protocol = Optional(json, "protocol", "https");
    const utf_string priority = Optional(json, "priority", "");
    const utf_string status = Optional(json, "status", "");
    const utf_string serverId = Optional(json, "serverID", "");
    return ProvisionClientLib::ConnectionInfo_t(host, ipAddress, port, protocol, priority, deviceId,
                                                status, serverId);
}

bool IsConnectionInfoJson(const zv::rjson& json) {
    if (!json.is_object()) return false;
    for (const char* key : kRequired) {
        if (!json.has(key)) return false;
    }
    return true;
}
