#pragma once
// The agent's execution modes and their texts in the configuration file.
#include <cstdint>

#include "core/base/types.h"

namespace ProvisionClientLib {

enum ExecutionMode_t : std::int64_t {
    kExecutionModeAgent = 0,
    kExecutionModeProvision = 1,
    kExecutionModeUpgrade = 2,
};

// "agent" 0, "provision" 1, "upgrade" 2, compared exactly; any other text
// gives 0.
std::int64_t ExecutionModeFromString(const utf_string& text);
// The text of a mode; any other value gives "agent".
utf_string ExecutionModeToString(std::int64_t mode);

}  // namespace ProvisionClientLib
