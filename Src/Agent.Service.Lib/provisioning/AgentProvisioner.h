#pragma once
// The agent's own command-line provisioner: it works on the running agent's
// configuration file and takes the device ID, the targets and the policy
// merges from the running agent state, and it repeats failed provisioning
// attempts by the rule even with a connect dialog.
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"

class AgentProvisioner : public ProvisionClientLib::CmdLineProvisioner {
public:
    // Makes sure the agent state exists and takes its configuration file.
    explicit AgentProvisioner(bool consoleProgress);
    ~AgentProvisioner() override;

    // Read after processing the configuration file again.
    utf_string GetDeviceID() override;
    // Merged into the agent configuration and processed at once.
    ywAsyncRpcCommon::PolicyReturn_t ApplyPolicy(
        const utf_string& policyFile, Overwrite_t overwrite,
        const ywAsyncRpcCommon::IConfigProtection& protection) override;
    // The connection controller's list after processing the configuration
    // file again.
    ProvisionClientLib::ConnectionsList_t GetTargets() override;
    bool ShouldRepeatProvision(DWORD provisionCode, DWORD waitResult, double secondsLeft,
                               ywCore::event_handle_t cancel) override;
    // The agent state's key: the configured one, or a new one when none is.
    DWORD PrepareSecureStringKey(utf_string& why) override;
};
