#include "Agent.Service.Lib/service/AgentCommands.h"

#include <boost/lexical_cast.hpp>
#include <cmath>

#include "Agent.Interprocess.Comm/PerformanceCountersHelper.h"
#include "Agent.Service.Lib/provisioning/AgentProvisioner.h"
#include "Agent.Service.Lib/service/AgentExit.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/install/InstallHelper.h"
#include "Provision.Client.Lib/install/InstallWork.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/TestConnection.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/settings/ProgramInfo.h"
#include "core/text/BoolText.h"
#include "core/threading/Stopwatch.h"

namespace {

int ExitCodeOf(DWORD rc) {
    return rc == 0 ? 0 : 1;
}

// A time read from text that cannot be one takes its default.
double UsableSeconds(double seconds, double defaultSeconds) {
    return std::isnan(seconds) || seconds < 0 ? defaultSeconds : seconds;
}

// Waits on the process stop event; true when the event ended the wait.
bool StopEventEndedWait(DWORD ms) {
    return ywCore::WaitForSingleEvent(ProcessStopEvent().GetHandle(), ms) == 0;
}

}  // namespace

void PrepareReprovision(ywCore::CommandLineArgs& args, bool& consoleProgress) {
    args.Remove("reprovision");
    args.Set("provision", "true");
    args.Set("startUI", "true");
    const bool restart = args.GetBool("restart", true);
    args.Set("restart", restart ? "true" : "false");
    consoleProgress = false;
}

DWORD RunCommandLineProvisioning(ProvisionClientLib::CmdLineProvisioner& provisioner,
                                 ywCore::CommandLineArgs& args,
                                 const ProvisioningDialogs_t& dialogs, std::istream& in,
                                 std::ostream& out) {
    const utf_string menuText = args.GetString("menu");
    const int menu = menuText.empty() ? 0 : boost::lexical_cast<int>(menuText);
    const bool silent = args.GetBool("s", false) || !dialogs.terminal;
    if (!silent) {
        if (dialogs.connect) provisioner.SetConnectDialog(dialogs.connect(menu));
        if (dialogs.certPassword) provisioner.SetCertPasswordDialog(dialogs.certPassword(menu));
    }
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

DWORD RunCommandLineProvisioning(ywCore::CommandLineArgs& args, bool consoleProgress,
                                 const ProvisioningDialogs_t& dialogs, std::istream& in,
                                 std::ostream& out) {
    AgentProvisioner provisioner(consoleProgress);
    return RunCommandLineProvisioning(provisioner, args, dialogs, in, out);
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
    // The test meets the server with the agent's OpenSSL settings (FIPS
    // mode, protocols), which reading the configuration gives the
    // provisioning executer; without a configuration the defaults stay.
    ProvisionClientLib::CmdLineProvisioner::CheckCommandLinePort(args.GetString("port"));
    TaskExecuter::instance()->ProcessConfig();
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
    // The server is met for the first time: nothing but the operator's
    // options vouches for it, and there is nobody to ask.
    executer->SetProvisioningTrust(provisioner.ReadProvisioningTrust(args));
    for (const auto& target : info.GetConnectionTargets()) {
        const auto result = ProvisionClientLib::TestConnection::Ping(
            target, static_cast<DWORD>(wait < 0 ? 0 : wait), ywCore::event_handle_t());
        if (result.code == 0) {
            out << "Connection test succeeded: " << result.text << std::endl;
            return 0;
        }
        // A refused certificate says which options would vouch for the
        // server; the handshake's own error does not.
        const utf_string refusal = executer->GetTrustRefusal();
        out << "Connection test failed: " << (refusal.empty() ? result.text : refusal) << std::endl;
    }
    return 1;
}

int RunProvisionerCommand(const utf_string& command,
                          ProvisionClientLib::CmdLineProvisioner& provisioner,
                          ywCore::CommandLineArgs& args,
                          const CertPasswordDialogFactory_t& makeDialog) {
    if (command == "installcert") {
        if (!args.GetBool("s", false) && makeDialog) {
            provisioner.SetCertPasswordDialog(makeDialog(0));
        }
        return ExitCodeOf(provisioner.InstallWithCertificate(args));
    }
    if (command == "usecert") return ExitCodeOf(provisioner.UseCertificate(args));
    if (command == "provision_passive") {
        provisioner.SetExitCleanerManager(&ProcessExitCleanerManager());
        return ExitCodeOf(provisioner.ProvisionPassive(args));
    }
    if (command == "deletecert") return ExitCodeOf(provisioner.DeleteCertificate(args));
    if (command == "uninstall") return ExitCodeOf(provisioner.Uninstall());
    throw ywException(22, "command [" + command + "] is not a provisioner command");
}

int RunProvisionerCommand(const utf_string& command, ywCore::CommandLineArgs& args,
                          bool consoleProgress, const CertPasswordDialogFactory_t& makeDialog) {
    AgentProvisioner provisioner(consoleProgress);
    return RunProvisionerCommand(command, provisioner, args, makeDialog);
}

int RunPerfmon(ywCore::CommandLineArgs& args) {
    std::vector<std::string> categories = zvIPC::PerformanceCountersHelper::AllCategories();
    const utf_string category = args.GetString("category");
    if (!category.empty()) categories = {category};
    const utf_string fileName = args.GetString("filename");
    if (fileName.empty()) {
        zvIPC::PerformanceCountersHelper::PrintCountersToConsole(categories);
    } else {
        zvIPC::PerformanceCountersHelper::ExportCountersToXml(categories, fileName);
    }
    return 0;
}

int RunResetPerfmon() {
    // A counters object of the command's own has opened no category, so a
    // reset through it would change nothing: every known category is reset.
    zvIPC::PerformanceCountersHelper::ResetCounters();
    return 0;
}

int RunCleanupPerfmon() {
    zvIPC::PerformanceCountersHelper::DeleteCounters();
    return 0;
}

RestartTimes_t ReadRestartTimes(ywCore::CommandLineArgs& args) {
    const RestartTimes_t defaults;
    RestartTimes_t times;
    times.total = UsableSeconds(args.GetDouble("TotalTime_s", defaults.total), defaults.total);
    times.minimum =
        UsableSeconds(args.GetDouble("minTimeout_s", defaults.minimum), defaults.minimum);
    times.delay = UsableSeconds(args.GetDouble("Delay_s", defaults.delay), defaults.delay);
    return times;
}

bool RestartService(const utf_string& serviceName, double delaySeconds, double totalSeconds,
                    double minTimeoutSeconds) {
    YW_LOG_INFO << "Service name [" << serviceName << "], Delay [" << delaySeconds
                << "] sec(s), TotalTime [" << totalSeconds << "] sec(s), minTimeout ["
                << minTimeoutSeconds << "] sec(s)";
    // The delay lets the caller of the command go away first; a stop ends
    // it early and the restart goes on, as the process ends anyway.
    StopEventEndedWait(ywCore::CountdownTimer_t(delaySeconds).GetRemainingMs(0));
    ProvisionClientLib::InstallWork::HandleStopService(serviceName, nullptr, false);
    const ywCore::CountdownTimer_t total(totalSeconds);
    for (;;) {
        const ywCore::CountdownTimer_t minimum(minTimeoutSeconds);
        const HRESULT result =
            ProvisionClientLib::InstallWork::HandleStartService(serviceName, nullptr);
        if (result == 0) return true;
        if (result == 6 || ProcessTerminating().load()) return false;
        const DWORD sleepMs = minimum.GetRemainingMs(0);
        YW_LOG_WARN << "failed to start service [" << serviceName << "], error code [" << result
                    << "], sleep [" << sleepMs << "] ms, time left ["
                    << total.GetRemainingSeconds(0) << "] sec(s)";
        if (StopEventEndedWait(sleepMs)) return false;
        if (total.GetRemainingMs(0) == 0) return false;
    }
}

int RunRestart(ywCore::CommandLineArgs& args) {
    utf_string name = args.GetString("service");
    YW_LOG_INFO << "command line argument Service name [" << name << "]";
    if (name.empty()) name = ProvisionClientLib::InstallWork::GetAgentServiceName();
    const RestartTimes_t times = ReadRestartTimes(args);
    YW_LOG_INFO << "Service name [" << name << "], Delay [" << times.delay
                << "] sec(s), TotalTime [" << times.total << "] sec(s), minTimeout ["
                << times.minimum << "] sec(s)";
    return RestartService(name, times.delay, times.total, times.minimum) ? 0 : 1;
}

int RunNotifyUninstalled() {
    return ExitCodeOf(
        static_cast<DWORD>(ProvisionClientLib::InstallHelper::NotifyAMSOnAgentUninstalled(
            zv::directories::GetProgramDirectory())));
}
