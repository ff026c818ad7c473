#pragma once
// The distribution information the agent was told (the packaging entries of
// the registration, "pkg_distro" among them): which package tool and which
// package an upgrade or removal uses. Process-wide and apart from the
// provisioning state, so that a program that upgrades or removes the agent
// (the discovery plug-in) has it without the provisioning client.
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/base/types.h"
#include "core/settings/BuildDistro.h"

namespace ProvisionClientLib {

// The distribution assumed when the agent was told none: the one the
// programs are built for.
constexpr const char* kDefaultAgentDistro = ywCore::kBuildDistro;

class AgentDistro {
public:
    static void SetInfo(const ywAsyncRpcCommon::param_map_t& info);
    static ywAsyncRpcCommon::param_map_t GetInfo();
    // "pkg_distro" of the information, else defaultDistro (usually
    // kDefaultAgentDistro).
    static utf_string Get(const utf_string& defaultDistro);
};

}  // namespace ProvisionClientLib
