// The agent state as the host of the engines below it: what plug-in
// supervision, the server connections, the registration handler, the local
// IPC endpoints and the upgrade works ask of the agent is answered here
// from the agent state.
#include "Agent.Service.Lib/connections/IConnectionHost.h"
#include "Agent.Service.Lib/connections/RegisterTaskHandler.h"
#include "Agent.Service.Lib/ipc/IpcServerWork.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Agent.Service.Lib/upgrade/AgentUpgradeWork.h"
#include "Agent.Service.Lib/upgrade/UpgradeWork.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/tasks/HostProperties.h"
#include "CertMgtX509/VerifyInstallPackage.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"

using ywAsyncRpcCommon::AgentMessage_t;
using ywAsyncRpcCommon::CPropertyMap;

namespace {

class TaskExecuterRegisterAgent : public IRegisterTaskAgent {
public:
    CPropertyMap GetAgentProvisionInfo() override {
        return TaskExecuter::instance()->GetAgentProvisionInfo(
            ywAsyncRpcCommon::kQueryIpAllButLoopback);
    }
    utf_string DeviceID() override { return TaskExecuter::instance()->DeviceID(); }
    bool IsHttpServer() override { return TaskExecuter::instance()->IsHttpServer(); }
    bool IsHttpsServer() override { return TaskExecuter::instance()->IsHttpsServer(); }
    bool SupportsInstall() override { return TaskExecuter::instance()->SupportsInstall(); }
    bool IsAutoUpgrade() override { return TaskExecuter::instance()->IsAutoUpgrade(); }
    boost::filesystem::path GetStagingDirectory() override {
        return TaskExecuter::instance()->GetStagingDirectory();
    }
    ywAsyncRpcCommon::TaskManager* GetAsyncTaskManager() override {
        return &TaskExecuter::instance()->GetAsyncTaskManager();
    }
    ywAsyncRpcCommon::TaskManager* GetSyncTaskManager() override {
        return &TaskExecuter::instance()->GetSyncTaskManager();
    }
    bool IsAmsSuffixDeviceId(const utf_string& deviceId) override {
        return TaskExecuter::instance()->IsAmsSuffixDeviceId(deviceId);
    }
    utf_string GetInstallSignerPath() override { return DefaultInstallSignerPath(); }
    const zv::crypt::ossl::Provider& GetProvider() override {
        return ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider();
    }
    void CreatePostRegistrationWork() override {
        TaskExecuter::instance()->CreatePostRegistrationWork();
    }
    void SubmitWork(const ywCore::threadwork_ptr_t& work) override {
        TaskExecuter::instance()->SubmitWork(work);
    }
};

class TaskExecuterUpgradeAgent : public IAgentUpgradeAgent {
public:
    std::pair<bool, double> IsAgentUpdaterAllowed() override {
        return TaskExecuter::instance()->IsAgentUpdaterAllowed();
    }
    utf_string DeviceID() override { return TaskExecuter::instance()->DeviceID(); }
    ywAsyncRpcCommon::IMessageResponseQueue& GetResponseQueue() override {
        return TaskExecuter::instance()->GetResponseQueue();
    }
    void RouteMessage(AgentMessage_t& message) override {
        TaskExecuter::instance()->RouteMessage(message, false, false);
    }
};

}  // namespace

// ---- server connections ------------------------------------------------------

IConnectionHost& IConnectionHost::Agent() {
    return *TaskExecuter::instance();
}

IAgentState& TaskExecuter::GetAgentState() {
    return *this;
}

IRegisterTaskAgent& IRegisterTaskAgent::Agent() {
    static TaskExecuterRegisterAgent agent;
    return agent;
}

// ---- plug-in supervision -----------------------------------------------------

utf_string TaskExecuter::GetServerAddressPool() {
    return m_connectionController->GetTargetAddressList();
}

// ---- local IPC -------------------------------------------------------------

IpcServerWork::Services_t IpcServerWork::Services_t::Agent() {
    Services_t services;
    services.processSyncCall = [](ywAsyncRpcCommon::ServerManifestExchangeData_t& data) {
        // The processor itself, not TaskExecuter::ProcessSyncCall: it decides
        // whether a provisioning peer's call goes elsewhere.
        ywAsyncRpcCommon::ServerQueueProcessorImpl& processor =
            TaskExecuter::instance()->GetSyncServerQueueProcessor();
        processor.ProcessSyncCall(data, ywAsyncRpcCommon::RpcCallContext_ptr_t());
    };
    services.agentVersion = [] { return TaskExecuter::GetAgentVersion(); };
    return services;
}

// ---- self-upgrade ------------------------------------------------------------

UpgradeWork::Settings_t UpgradeWork::Settings_t::Agent() {
    TaskExecuter* executer = TaskExecuter::instance();
    Settings_t settings;
    settings.installerPath = executer->InstallerPath();
    settings.installPath = executer->InstallPath();
    settings.updateTimer = executer->GetUpdateTimer();
    return settings;
}

IAgentUpgradeAgent& IAgentUpgradeAgent::Agent() {
    static TaskExecuterUpgradeAgent agent;
    return agent;
}
