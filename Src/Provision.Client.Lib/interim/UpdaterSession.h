#pragma once
// Stand-in, replaced when the installation and system managers are built:
// no update has been tracked, so an update is always allowed.
#include <cstdint>
#include <utility>

namespace ProvisionClientLib {

class UpdaterSession {
public:
    // (allowed, seconds since the tracked update).
    std::pair<bool, double> IsAgentUpdaterAllowed(std::int64_t /*delayUs*/) const {
        return {true, 0.0};
    }
};

}  // namespace ProvisionClientLib
