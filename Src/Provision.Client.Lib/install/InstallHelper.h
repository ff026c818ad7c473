#pragma once
// What the installation does besides the package: telling the servers that
// the agent was uninstalled, and merging the configuration template of a
// newly installed agent into the kept configuration.
#include "Provision.Client.Lib/install/AgentConfigTemplate.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

class InstallHelper {
public:
    // The agent program's file name.
    static constexpr const char* kAgentProgramName = AgentConfigTemplate::kAgentProgramName;
    // The total time of the notification waits and of the pool's shutdown.
    static constexpr DWORD kNotifyWaitMs = 300000;

    // Sends "AgentUninstalled" to the host name and the IP address of every
    // connection target of the agent configuration (the default one, else
    // `agentDirectory`/zviagent.cfg) and waits for the calls to end. -1 for
    // a configuration that cannot be used (none, no targets, lists that do
    // not match), 0 in provisioning mode, else the outcome of the wait or
    // the code of a caught exception. Never throws.
    static HRESULT NotifyAMSOnAgentUninstalled(const utf_string& agentDirectory);

    // AgentConfigTemplate::Apply and ApplyToProgram.
    static HRESULT ApplyAgentConfigTemplate(const utf_string& installPath) {
        return AgentConfigTemplate::Apply(installPath);
    }
    static HRESULT ApplyAgentConfigTemplateImpl(const utf_string& agentPath) {
        return AgentConfigTemplate::ApplyToProgram(agentPath);
    }
};

}  // namespace ProvisionClientLib
