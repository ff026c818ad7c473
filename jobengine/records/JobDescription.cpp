#include "jobengine/records/JobDescription.h"

#include <exception>

#include "core/errors/BasicException.h"
#include "core/logging/logsite.h"
#include "jobengine/records/JsonValues.h"
#include "jobengine/records/TimeText.h"

namespace JobEngine {
namespace {

struct PriorityName {
    JobPriority value;
    const char* name;
};
constexpr PriorityName kPriorityNames[] = {
    {JobPriority::None, "None"}, {JobPriority::Normal, "Normal"}, {JobPriority::High, "High"}};

struct AddressTypeName {
    HostAddressType value;
    const char* name;
};
constexpr AddressTypeName kAddressTypeNames[] = {
    {HostAddressType::IPv4, "IPv4"},
    {HostAddressType::IPv6, "IPv6"},
    {HostAddressType::NetbiosComputerName, "NetbiosComputerName"},
    {HostAddressType::DnsFQN, "DnsFQN"},
    {HostAddressType::DnsHostname, "DnsHostname"},
    {HostAddressType::None, "None"}};

// Calls apply on every member named "JobConfiguration" (compared byte for
// byte, as from_json reads it); an object without one gets it, as null,
// first. The writer writes every member, so a repeated one must be masked
// too. A value that is no object throws "Not an object", as get_or_add does.
template <class Apply>
void each_configuration_member(zv::rjson& object, Apply&& apply) {
    bool found = false;
    object.for_each_member([&](const std::string& name, zv::rjson member) {
        if (name != "JobConfiguration") return;
        found = true;
        apply(member);
    });
    if (!found) {
        zv::rjson added = object.get_or_add("JobConfiguration");
        apply(added);
    }
}

}  // namespace

const char* const JobDescription::kCorruptJobType = "Corrupt";
const char* const JobDescription::kUnreadableMarker = "<unreadble>";

JobPriority parse_job_priority(const std::string& name) {
    for (const auto& entry : kPriorityNames) {
        if (name == entry.name) return entry.value;
    }
    return JobPriority::None;
}

std::string job_priority_name(JobPriority priority) {
    for (const auto& entry : kPriorityNames) {
        if (priority == entry.value) return entry.name;
    }
    return "None";
}

HostAddressType parse_host_address_type(const std::string& name) {
    for (const auto& entry : kAddressTypeNames) {
        if (name == entry.name) return entry.value;
    }
    return HostAddressType::None;
}

std::string host_address_type_name(HostAddressType type) {
    for (const auto& entry : kAddressTypeNames) {
        if (type == entry.value) return entry.name;
    }
    return "None";
}

JobDescription::JobDescription() = default;

JobDescription JobDescription::from_json(const zv::rjson& object) {
    JobDescription description;
    description.JobNamespace = object.at("JobNamespace").to_string();
    description.JobType = object.at("JobType").to_string();
    description.Timeout = json_get_duration(object, "Timeout");
    description.ResultTTL = json_get_duration(object, "ResultTTL");
    description.JobConfiguration = object.at("JobConfiguration").to_string();
    const zv::rjson credential = object.at("Credential");
    if (!credential.is_null()) description.Credential = credential.copy();
    description.priority = parse_job_priority(object.at("priority").to_string());
    if (object.has("hostAddress")) {
        const zv::rjson host = object.at("hostAddress");
        if (!host.is_null()) {
            if (!host.is_object()) throw zv::basic_exception<std::string>("Not an object");
            description.hostAddress.address = host.at("address").to_string();
            description.hostAddress.addressType =
                parse_host_address_type(host.at("addressType").to_string());
        }
    }
    return description;
}

zv::rjson JobDescription::to_json(const JobDescription& description) {
    zv::rjson object = zv::rjson::object();
    object.add("JobNamespace", description.JobNamespace)
        .add("JobType", description.JobType)
        .add("Timeout", duration_to_text(description.Timeout))
        .add("ResultTTL", duration_to_text(description.ResultTTL))
        .add("JobConfiguration", description.JobConfiguration)
        .add("Credential", description.Credential)
        .add("priority", job_priority_name(description.priority));
    zv::rjson host = zv::rjson::object();
    host.add("address", description.hostAddress.address)
        .add("addressType", host_address_type_name(description.hostAddress.addressType));
    object.add("hostAddress", host);
    return object;
}

JobDescription JobDescription::corrupt() {
    JobDescription description;
    description.JobType = kCorruptJobType;
    return description;
}

JobDescription JobDescription::from_job_detail_json(const std::string& text) {
    if (text == kUnreadableMarker) return corrupt();
    try {
        return from_json(zv::rjson::parse(text));
    } catch (const zv::basic_exception<std::string>&) {
        YW_LOG_ERROR << "Couldn't parse job description";
        return corrupt();
    }
}

void JobDescription::remove_credentials(zv::rjson& object) {
    try {
        redact_credentials(object);
        const bool verbose = ywCore::logger::instance()->is_level_enabled(ywCore::logger::verbose);
        each_configuration_member(object, [verbose](zv::rjson& configuration) {
            if (verbose) {
                const std::string text =
                    configuration.is_string() ? configuration.to_string() : configuration.write();
                zv::rjson parsed = zv::rjson::parse(text);
                redact_credentials(parsed);
                configuration.assign(parsed);
            } else {
                configuration.set_string(kRedactedText);
            }
        });
    } catch (const std::exception& error) {
        each_configuration_member(object, [](zv::rjson& configuration) {
            configuration.set_string("###-Unexpected serialization exception-###");
        });
        YW_LOG_WARN << "Couldn't redact logging data: " << error.what();
    }
}

}  // namespace JobEngine
