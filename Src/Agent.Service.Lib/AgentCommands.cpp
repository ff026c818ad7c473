#include "Agent.Service.Lib/AgentCommands.h"

#include <boost/lexical_cast.hpp>

#include "Agent.Service.Lib/AgentExit.h"
#include "Agent.Service.Lib/AgentProvisioner.h"
#include "Agent.Service.Lib/TaskExecuter.h"
#include "Provision.Client.Lib/ConnectionTargets.h"
#include "Provision.Client.Lib/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/TestConnection.h"
#include "core/settings/ProgramInfo.h"

void PrepareReprovision(ywCore::CommandLineArgs& args, bool& consoleProgress) {
    args.Remove("reprovision");
    args.Set("provision", "true");
    args.Set("startUI", "true");
    const bool restart = args.GetBool("restart", true);
    args.Set("restart", restart ? "true" : "false");
    consoleProgress = false;
}

DWORD RunCommandLineProvisioning(ywCore::CommandLineArgs& args, bool consoleProgress,
                                 std::istream& in, std::ostream& out) {
    AgentProvisioner provisioner(consoleProgress);
    const utf_string menuText = args.GetString("menu");
    // The console connection and certificate-password dialogs, given the
    // menu number, join the provisioner here when they are built.
    [[maybe_unused]] const long menu = menuText.empty() ? 0 : boost::lexical_cast<long>(menuText);
    const bool silent = args.GetBool("s", false);
    provisioner.SetExitCleanerManager(&ProcessExitCleanerManager());
    const bool msgbox = args.GetBool("msgbox", true);
    const auto result = provisioner.RunProvision(args);
    if (silent || (result.code <= 1 && !msgbox)) {
        out << result.message << std::endl;
    } else {
        ywCore::ShowMessage(result.message, utf_string(), 0, in, out);
    }
    return static_cast<DWORD>(result.code);
}

int RunApplyPolicy(ywCore::CommandLineArgs& args, std::ostream& out) {
    AgentProvisioner provisioner(true);
    const utf_string file =
        args.GetStringOrDefault("PolicyFile", provisioner.GetConfigTemplateName());
    const auto overwrite =
        ywAsyncRpcCommon::ProcessConfigBase::StringToOverwrite(args.GetStringOrDefault(
            "PolicyOverwrite", ywAsyncRpcCommon::ProcessConfigBase::OverwriteToString(
                                   ywAsyncRpcCommon::IProcessConfig::DoNotOverwriteDefault)));
    const ywAsyncRpcCommon::PolicyReturn_t result =
        provisioner.ApplyPolicy(file, overwrite, ProvisionClientLib::ConfigTemplateProtection_t());
    out << "File [" << file << "], policy "
        << ywAsyncRpcCommon::ProcessConfigBase::PolicyReturnToString(result) << std::endl;
    return 0;
}

int RunInitSecureString() {
    const DWORD rc = TaskExecuter::instance()->InitSecureString(ywCertMgmt::DefaultKeySize(),
                                                                ywCertMgmt::DefaultSignAlg());
    return rc == 0 ? 0 : 1;
}

int RunPing(ywCore::CommandLineArgs& args, std::ostream& out) {
    AgentProvisioner provisioner(false);
    const ProvisionClientLib::ConnectionInfo_t info(
        args.GetStringOrDefault("target", "localhost"), args.GetString("ipaddress"),
        args.GetString("port"), args.GetStringOrDefault("protocol", "https"),
        args.GetString("priority"), args.GetString("targetDeviceID"));
    const std::int64_t wait = args.GetLong("wait", 30000);
    out << "ZUR connection information: " << ProvisionClientLib::Text(info) << "], wait [" << wait
        << "] ms" << std::endl;
    auto* executer = ProvisionClientLib::ProvisionTaskExecuter::instance();
    // Failed pings leave their clients in the executer's list for a later
    // disposal; the command ends the process, so they are stopped here,
    // before the process's clean-up, whatever the outcome.
    struct ReleaseClients {
        ProvisionClientLib::ProvisionTaskExecuter* executer;
        ~ReleaseClients() { executer->GetDeferredErrorClients().StopAll(); }
    } release{executer};
    executer->SetWebSocketsPriority(args.GetLong("webSocketsPriority", 100));
    for (const auto& target : info.GetConnectionTargets()) {
        const auto result = ProvisionClientLib::TestConnection::Ping(
            target, static_cast<DWORD>(wait < 0 ? 0 : wait), ywCore::event_handle_t());
        if (result.code == 0) {
            out << "Connection test succeeded: " << result.text << std::endl;
            return 0;
        }
        out << "Connection test failed: " << result.text << std::endl;
    }
    return 1;
}
