#include "Agent.Service.Lib/interim/PostUpgrade.h"

#include <algorithm>
#include <regex>

#include "Agent.Service.Lib/TaskExecuter.h"
#include "core/logging/ScopeTracer.h"

bool IsTeredoAddress(const utf_string& address) {
    static const std::regex teredo("^2001:0{0,4}:");
    return std::regex_search(address, teredo);
}

bool IsTeredoTarget(const ProvisionClientLib::ConnectionInfo_t& target) {
    return IsTeredoAddress(target.ipAddress);
}

void RemoveTeredoTargets(ProvisionClientLib::ConnectionsList_t& targets) {
    const auto teredo = std::count_if(targets.begin(), targets.end(), IsTeredoTarget);
    const auto others = static_cast<std::ptrdiff_t>(targets.size()) - teredo;
    if (teredo == 0 || others == 0) return;
    targets.erase(std::remove_if(targets.begin(), targets.end(), IsTeredoTarget), targets.end());
}

// Stand-in: the upgrade marker, the old template and the template policy
// are handled when the post-upgrade step is built; no upgrade is pending.
utf_string TaskExecuter::DoPostUpgrade() {
    YW_SCOPE_TRACE(ywCore::logger::info);
    return utf_string();
}
