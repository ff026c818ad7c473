#include "Agent.Service.Lib/handlers/GetDetailsTaskHandler.h"

#include <list>
#include <string>
#include <vector>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/handlers/GetTimeTaskHandler.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/tasks/HostProperties.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "core/logging/logsite.h"
#include "core/settings/globals.h"
#include "core/text/rjson.h"

using ywAsyncRpcCommon::AgentMessage_t;

namespace {

// The provisioning property behind each member, in the order of the
// members; properties are looked up without regard to case.
struct DetailsMember_t {
    const char* property;
    const char* member;
};
constexpr DetailsMember_t kDetailsMembers[] = {
    {"deviceID", "deviceId"},
    {"FILEVERSION", "version"},
    {"HOSTNAMECOMPUTERNAME", "hostname"},
    {"FQDNCOMPUTERNAME", "dnsName"},
    {"OSTYPE", "osType"},
    {"OSVERSION", "osVersion"},
    {"OS_PROCESSOR_ARCHITECTURE", "CPU"},
    {"NUMPROCESSORS", "numProcessors"},
    {"OSDISTRO", "osDistro"},
    {"agentCPU", "agentCPU"},
    {"LogLevel", "logLevel"},
    {"time", "timeUTC"},
    {"timezone", "timezone"},
    {"offset", "tzOffset"},
    {"LastBootUpTime", "LastBootUpTime"},
    {"RUNTIME_OSTYPE", "rtOsType"},
    {"RUNTIME_OSVERSION", "rtOsVersion"},
    {"RUNTIME_OSDISTRO", "rtOsDistro"},
    {"pkg_distro", "pkg_distro"},
    {"pkg_cpuarch", "pkg_cpuarch"},
    {"pkg_osversion", "pkg_osversion"},
};

const char* BoolText(bool value) {
    return value ? "true" : "false";
}

}  // namespace

utf_string GetDetailsTaskHandler::GetMessageType() {
    return AgentMessageConstants::kTypeGetDetails;
}

bool GetDetailsTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                               AgentMessage_t& response,
                                               ywCore::event_handle_t /*shutdownEvent*/) {
    TaskExecuter& executer = *TaskExecuter::instance();
    auto properties = executer.GetAgentProvisionInfo(ywAsyncRpcCommon::kQueryIpNone);
    GetTimeTaskHandler::AddTimeInfo(properties);

    auto data = zv::rjson::object();
    for (const auto& entry : kDetailsMembers) {
        data.add(entry.member, properties.GetValue(entry.property));
    }
    data.add("updateEnabled", BoolText(executer.IsAutoUpgrade()));

    std::list<utf_string> addresses;
    if (ywAsyncRpcCommon::GetComputerIpAddresses(addresses, utf_string(),
                                                 ywAsyncRpcCommon::kQueryIpAllButLoopback) != 0) {
        data.add("ip", std::vector<utf_string>(addresses.begin(), addresses.end()));
    }
    data.add("FIPS_mode", BoolText(ProvisionClientLib::ProvisionTaskExecuter::instance()
                                       ->GetProvider()
                                       .is_fips_enabled()));
    const auto net45 = ywCore::globals::instance()->GetPropertyValue(".NET4.5");
    if (net45.first) data.add(".NET4.5", net45.second);

    const utf_string text = data.write();
    YW_LOG_VERBOSE << "JSON: " << text;

    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    response.SetMessageData(text);
    return true;
}
