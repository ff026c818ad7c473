#include "Provision.Client.Lib/base/ExecutionMode.h"

namespace ProvisionClientLib {
namespace {

struct ModeName_t {
    std::int64_t mode;
    const utf_char* text;
};

constexpr ModeName_t kModes[] = {
    {kExecutionModeAgent, "agent"},
    {kExecutionModeProvision, "provision"},
    {kExecutionModeUpgrade, "upgrade"},
};

}  // namespace

std::int64_t ExecutionModeFromString(const utf_string& text) {
    for (const auto& entry : kModes) {
        if (text == entry.text) return entry.mode;
    }
    return kExecutionModeAgent;
}

utf_string ExecutionModeToString(std::int64_t mode) {
    for (const auto& entry : kModes) {
        if (mode == entry.mode) return entry.text;
    }
    return kModes[0].text;
}

}  // namespace ProvisionClientLib
