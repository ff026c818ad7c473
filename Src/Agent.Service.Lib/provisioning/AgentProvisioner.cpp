#include "Agent.Service.Lib/provisioning/AgentProvisioner.h"

#include "Agent.Service.Lib/state/TaskExecuter.h"

// Named from the start: the provisioner sets OpenSSL up in the mode the
// file's "FipsMode" gives, and a provisioner without a file would try FIPS
// first.
AgentProvisioner::AgentProvisioner(bool consoleProgress)
    : CmdLineProvisioner(TaskExecuter::instance()->GetConfigName(), consoleProgress) {}

AgentProvisioner::~AgentProvisioner() = default;

utf_string AgentProvisioner::GetDeviceID() {
    TaskExecuter* executer = TaskExecuter::instance();
    executer->ProcessConfig();
    return executer->DeviceID();
}

ywAsyncRpcCommon::PolicyReturn_t AgentProvisioner::ApplyPolicy(
    const utf_string& policyFile, Overwrite_t overwrite,
    const ywAsyncRpcCommon::IConfigProtection& protection) {
    return ProcessPolicy(policyFile, *TaskExecuter::instance(), protection, true, overwrite);
}

ProvisionClientLib::ConnectionsList_t AgentProvisioner::GetTargets() {
    TaskExecuter* executer = TaskExecuter::instance();
    executer->ProcessConfig();
    return executer->GetConnectionController().GetConnectionTargets();
}

bool AgentProvisioner::ShouldRepeatProvision(DWORD provisionCode, DWORD waitResult,
                                             double secondsLeft, ywCore::event_handle_t cancel) {
    return ShouldRepeatProvisionImpl(provisionCode, waitResult, secondsLeft, std::move(cancel));
}

DWORD AgentProvisioner::PrepareSecureStringKey(utf_string& why) {
    return TaskExecuter::instance()->PrepareSecureStringKey(why);
}
