#pragma once
// What one scheduled job runs: its job type, the time the program may take,
// how long its result stays deliverable, the configuration and credential
// handed to the program unread, and the host it is about.
#include <cstdint>
#include <string>

#include "core/text/rjson.h"

namespace JobEngine {

enum class JobPriority : int { None = 0, Normal = 1, High = 2 };

enum class HostAddressType : int {
    IPv4 = 0,
    IPv6 = 1,
    NetbiosComputerName = 2,
    DnsFQN = 3,
    DnsHostname = 4,
    None = 5
};

// Names compared exactly; an unknown name reads as None, an unknown value
// writes as "None".
JobPriority parse_job_priority(const std::string& name);
std::string job_priority_name(JobPriority priority);
HostAddressType parse_host_address_type(const std::string& name);
std::string host_address_type_name(HostAddressType type);

struct HostAddress {
    std::string address;
    HostAddressType addressType = HostAddressType::None;
};

class JobDescription {
public:
    // The JobType of the description that stands in for an unreadable
    // stored one.
    static const char* const kCorruptJobType;
    // The job store's marker for a description it could not decipher.
    static const char* const kUnreadableMarker;

    JobDescription();

    std::string JobNamespace = "Unknown";
    std::string JobType = "Unknown";
    std::int64_t Timeout = 300;
    std::int64_t ResultTTL = 300;
    std::string JobConfiguration;
    // Null or a value in a document of the description's own; a copied
    // description shares that document, which is never changed in place.
    zv::rjson Credential;
    JobPriority priority = JobPriority::Normal;
    HostAddress hostAddress;

    // Errors of the JSON readers and of duration_from_text pass through.
    static JobDescription from_json(const zv::rjson& object);
    // A new object in a document of its own, members in their fixed order.
    static zv::rjson to_json(const JobDescription& description);
    // A stored description: the fallback (JobType "Corrupt") for the
    // unreadable marker and, with an error line, for a text that does not
    // parse or lacks a member; wrong member kinds still raise.
    static JobDescription from_job_detail_json(const std::string& text);
    // The fallback description.
    static JobDescription corrupt();
    // Masks a log copy of a description in place (see JsonValues.h); at
    // verbose level the configuration shows as redacted JSON.
    static void remove_credentials(zv::rjson& object);
};

}  // namespace JobEngine
