#pragma once
// The one-shot commands of the agent program: "reprovision" turns the
// arguments into an interactive provisioning run, "provision" (also the
// program's fall-back when it is given nothing to do) runs the command-line
// provisioner and reports its result; the certificate and uninstall commands
// drive the provisioner, the others work on the performance counters, the
// agent service and the servers' uninstall notice.
#include <functional>
#include <iostream>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "Provision.Client.Lib/cmdline/ProvisionDialogs.h"
#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"
#include "core/base/types.h"
#include "core/settings/CommandLineArgs.h"

namespace ProvisionClientLib {
class CmdLineProvisioner;
}

// Drops "reprovision", asks for provisioning with the dialogs, keeps a
// "restart" given as a flag (true otherwise) and clears the console
// progress.
void PrepareReprovision(ywCore::CommandLineArgs& args, bool& consoleProgress);

// Make the console dialogs of a provisioning run, given the "menu" number;
// the dialogs live with the program, so the program hands these in.
using ConnectDialogFactory_t = std::function<ProvisionClientLib::ConnectDialog_ptr_t(int menu)>;
using CertPasswordDialogFactory_t =
    std::function<ProvisionClientLib::CertPasswordDialog_ptr_t(int menu)>;
struct ProvisioningDialogs_t {
    ConnectDialogFactory_t connect;
    CertPasswordDialogFactory_t certPassword;
    // Someone may answer: standard input and output are a terminal. Without
    // one a run shows no dialog and waits for no key; its result is printed.
    bool terminal = true;
};

// Runs the provisioner with the arguments and returns its result code.
// Unless "s" reads true or no terminal is there, the provisioner gets a
// connect and a certificate-password dialog from the factories (an empty
// factory gives none); it always gets the process exit-cleaner manager. The
// result text goes to the output when the run is silent or has no
// terminal, or when the code is 0 or 1 and "msgbox" is false; otherwise it
// is shown as a message that waits for ENTER. A "menu" that is not a number throws the conversion
// error before anything runs.
DWORD RunCommandLineProvisioning(ProvisionClientLib::CmdLineProvisioner& provisioner,
                                 ywCore::CommandLineArgs& args,
                                 const ProvisioningDialogs_t& dialogs, std::istream& in,
                                 std::ostream& out);
// The same on a new AgentProvisioner given the console-progress flag.
DWORD RunCommandLineProvisioning(ywCore::CommandLineArgs& args, bool consoleProgress,
                                 const ProvisioningDialogs_t& dialogs, std::istream& in = std::cin,
                                 std::ostream& out = std::cout);

// "ApplyPolicy": merges the policy file named by "PolicyFile" (the
// configuration template by default) into the agent configuration under the
// template protection, with the overwrite mode named by "PolicyOverwrite"
// ("DoNotOverwriteDefault" by default), and writes the outcome as one line.
// The exit code is 0 whatever the outcome; the line reports a failure.
int RunApplyPolicy(ywCore::CommandLineArgs& args, std::ostream& out = std::cout);

// "initsecurestring": a new secure-string key with the default size and
// digest; exit code 0 on success, else 1.
int RunInitSecureString();

// "ping": tests the connection to the server named by "target" (default
// "localhost"), "ipaddress", "port", "protocol" (default "https"),
// "priority" and "targetDeviceID", by host name and then by IP address,
// each waiting up to "wait" ms (default 30000), with the websocket priority
// "webSocketsPriority" (default 100) and the first-contact trust of
// ReadProvisioningTrust over the agent configuration. Writes each test's
// outcome as one line, a refused server certificate with the refusal's text;
// exit code 0 at the first test that succeeded, else 1.
int RunPing(ywCore::CommandLineArgs& args, std::ostream& out = std::cout);

// "installcert", "usecert", "provision_passive", "deletecert" and
// "uninstall" on the given provisioner: "installcert" gets a dialog from the
// factory (menu number 0) unless "s" reads true, "provision_passive" gets the process
// exit-cleaner manager, so that its temporary certificate goes at any exit.
// Exit code 0 when the operation returned 0, else 1; an operation's
// exception passes through.
int RunProvisionerCommand(const utf_string& command,
                          ProvisionClientLib::CmdLineProvisioner& provisioner,
                          ywCore::CommandLineArgs& args,
                          const CertPasswordDialogFactory_t& makeDialog);
// The same on a new AgentProvisioner given the console-progress flag.
int RunProvisionerCommand(const utf_string& command, ywCore::CommandLineArgs& args,
                          bool consoleProgress, const CertPasswordDialogFactory_t& makeDialog);

// "perfmon": the counters of "category" (every known category when empty)
// on the console, or as XML in the file "filename" when given. Always 0.
int RunPerfmon(ywCore::CommandLineArgs& args);
// "resetperfmon": every counter of every known category that exists goes
// to 0. Always 0.
int RunResetPerfmon();
// "cleanup": removes the shared memory and the catalog mutex of every known
// category. Always 0.
int RunCleanupPerfmon();

// The times of "restart" in seconds; a NaN or negative value read from the
// arguments takes its default, a text that is no number throws the
// conversion error.
struct RestartTimes_t {
    double delay = 5;
    double total = 600;
    double minimum = 15;
};
RestartTimes_t ReadRestartTimes(ywCore::CommandLineArgs& args);

// Waits `delaySeconds` (cut short by the process stop event), stops the
// service, then starts it, attempts at least `minTimeoutSeconds` apart,
// until one start succeeds (true) or `totalSeconds` have passed, the start
// answers 6, the process is terminating or the stop event ends a wait
// (false).
bool RestartService(const utf_string& serviceName, double delaySeconds, double totalSeconds,
                    double minTimeoutSeconds);
// "restart": the service "service" (the agent's service when empty) with the
// times of ReadRestartTimes; 0 when it started, else 1.
int RunRestart(ywCore::CommandLineArgs& args);

// "notify_uninstalled": tells the configured servers that the agent was
// uninstalled; 0 when that succeeded, else 1.
int RunNotifyUninstalled();
