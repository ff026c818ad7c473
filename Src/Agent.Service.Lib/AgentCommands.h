#pragma once
// The provisioning commands of the agent program: "reprovision" turns the
// arguments into an interactive provisioning run, and "provision" (also the
// program's fall-back when it is given nothing to do) runs the command-line
// provisioner and reports its result.
#include <iostream>

#include "core/base/types.h"
#include "core/settings/CommandLineArgs.h"

// Drops "reprovision", asks for provisioning with the dialogs, keeps a
// "restart" given as a flag (true otherwise) and clears the console
// progress.
void PrepareReprovision(ywCore::CommandLineArgs& args, bool& consoleProgress);

// Runs the provisioner with the arguments and returns its result code. The
// result text goes to the output when the run is silent, or when the code is
// 0 or 1 and "msgbox" is false; otherwise it is shown as a message that waits
// for ENTER. A "menu" that is not a number throws the conversion error.
DWORD RunCommandLineProvisioning(ywCore::CommandLineArgs& args, bool consoleProgress,
                                 std::istream& in = std::cin, std::ostream& out = std::cout);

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
// "webSocketsPriority" (default 100). Writes each test's outcome as one
// line; exit code 0 at the first test that succeeded, else 1.
int RunPing(ywCore::CommandLineArgs& args, std::ostream& out = std::cout);
