#include "Provision.Client.Lib/CmdLineProvisioner.h"

#include "core/logging/logsite.h"
#include "core/settings/IniReader.h"

namespace ProvisionClientLib {

utf_string GetDefaultCertStoreName() {
    return "cert";
}

utf_string CmdLineProvisioner::GetIniFileName(ywCore::CommandLineArgs& args) {
    utf_string name = args.GetString("ini");
    if (name.empty()) name = args.GetString("iniFile");
    return name;
}

ywCore::CommandLineArgs CmdLineProvisioner::LoadIniFileArgs(ywCore::CommandLineArgs& args) {
    const utf_string iniFile = GetIniFileName(args);
    if (iniFile.empty()) return args;
    YW_LOG_INFO << "ini file [" << iniFile << "]";
    return ywCore::IniFileReader::ProcessIniFile(iniFile, args, nullptr);
}

}  // namespace ProvisionClientLib
