#pragma once
// "Reboot": reboots the host after the requested wait, unless it has booted
// since the server asked (and the request is not forced); one entry
// ("rebootResult", "resultDescription").
#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>

#include "Agent.PluginManager.lib/requests/AmsRequest.h"

namespace ywPluginManager {

class AmsRebootRequest : public AmsRequest {
public:
    // No message, not forced, no request time (not-a-date-time).
    explicit AmsRebootRequest(MessageTransaction transaction);

    void setInfo(const utf_string& message, bool forceReboot,
                 const boost::posix_time::ptime& requestTime, std::uint32_t waitSeconds);
    // True when the host has not booted since the request time.
    bool isRebootRequired() const;
    void execute() override;

    utf_string message;
    bool forceReboot = false;
    std::uint32_t waitTimeInSeconds = 0;
    // The UTC time at which the server asked for the reboot.
    boost::posix_time::ptime _dateTimeOfOriginalRebootRequired;
};

}  // namespace ywPluginManager
