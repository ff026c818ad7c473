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
