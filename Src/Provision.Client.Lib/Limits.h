#pragma once
// Bounds of the provisioning core that keep a setting (or a value the server
// pushes) from making a loop spin. They are fixed, not configuration
// settings.
#include <cstdint>

namespace ProvisionClientLib {

// The shortest delay between two runs of the deferred-client cleanup. A
// delay of 0 or less would make each run schedule the next one for at once
// and keep a pool thread busy; smaller values are used as this one.
constexpr std::int64_t kMinCleanupDelayMs = 1000;

}  // namespace ProvisionClientLib
