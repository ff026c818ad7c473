#include "Provision.Client.Lib/base/AgentDistro.h"

#include <mutex>

namespace ProvisionClientLib {
namespace {

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

ywAsyncRpcCommon::param_map_t& Info() {
    static ywAsyncRpcCommon::param_map_t info;
    return info;
}

}  // namespace

void AgentDistro::SetInfo(const ywAsyncRpcCommon::param_map_t& info) {
    std::lock_guard<std::mutex> lock(Lock());
    Info() = info;
}

ywAsyncRpcCommon::param_map_t AgentDistro::GetInfo() {
    std::lock_guard<std::mutex> lock(Lock());
    return Info();
}

utf_string AgentDistro::Get(const utf_string& defaultDistro) {
    std::lock_guard<std::mutex> lock(Lock());
    const auto found = Info().find("pkg_distro");
    return found == Info().end() ? defaultDistro : found->second;
}

}  // namespace ProvisionClientLib
