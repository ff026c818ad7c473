#pragma once
// The program's start-up before the plug-in client runs: the command line,
// the usage and version answers, the signal mask, the privileges, the log
// file and the process globals.
#include <string>

#include "core/settings/CommandLineArgs.h"

namespace JobEngine {

// Parses the arguments and prepares the process; fills each of ep, id and
// ipc that comes in empty. Exits with 0 after the usage or version text.
// Throws w32_exception 6 when "ep" or "id" is missing.
ywCore::CommandLineArgs init(std::string& ep, std::string& id, std::string& ipc, int argc,
                             char** argv);

// The usage text on standard output.
void PrintUsage();

}  // namespace JobEngine
