#pragma once
// The parts of the command-line provisioner that the agent's start-up uses
// before anything is provisioned: the INI file merge and the default store.
#include "core/base/types.h"
#include "core/settings/CommandLineArgs.h"

namespace ProvisionClientLib {

// The certificate store the agent uses when the configuration names none.
utf_string GetDefaultCertStoreName();

class CmdLineProvisioner {
public:
    // The INI file named by "ini", else by "iniFile"; empty when neither is
    // given.
    static utf_string GetIniFileName(ywCore::CommandLineArgs& args);
    // The arguments merged with that INI file, command-line values winning;
    // the used marks are kept. Without an INI file a copy of the arguments.
    static ywCore::CommandLineArgs LoadIniFileArgs(ywCore::CommandLineArgs& args);
};

}  // namespace ProvisionClientLib
