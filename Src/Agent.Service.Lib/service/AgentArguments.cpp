#include "Agent.Service.Lib/service/AgentArguments.h"

#include <iostream>
#include <locale>
#include <map>

const std::vector<const char*>& AgentArgumentNames() {
    static const std::vector<const char*> names = {"help",
                                                   "?",
                                                   "version",
                                                   "reprovision",
                                                   "provision",
                                                   "s",
                                                   "menu",
                                                   "msgbox",
                                                   "deviceID",
                                                   "provisionID",
                                                   "wait",
                                                   "recreateCert",
                                                   "startUI",
                                                   "useHttpProxy",
                                                   "HttpServer",
                                                   "HttpServerPort",
                                                   "forceHttpServerPort",
                                                   "is_active",
                                                   "sharedSecret",
                                                   "installcert",
                                                   "ca_cert",
                                                   "cert",
                                                   "pwd",
                                                   "ca_pwd",
                                                   "run_provision",
                                                   "ca_store",
                                                   "proxy_access_type",
                                                   "proxy_uri",
                                                   "proxy_username",
                                                   "proxy_password",
                                                   "pwd_file",
                                                   "usecert",
                                                   "device_id",
                                                   "provision_passive",
                                                   "deletecert",
                                                   "deleteSigningCert",
                                                   "deleteCertStore",
                                                   "store",
                                                   "subject",
                                                   "storetype",
                                                   "serial",
                                                   "thumbprint",
                                                   "deleteAstrelCert",
                                                   "uninstall",
                                                   "sleep",
                                                   "restart",
                                                   "service",
                                                   "TotalTime_s",
                                                   "Delay_s",
                                                   "minTimeout_s",
                                                   "debug",
                                                   "noservice",
                                                   "forceDeviceId",
                                                   "dontKillPlugins",
                                                   "loglevel",
                                                   "logfile",
                                                   "filewritethrough",
                                                   "logfilesize",
                                                   "logfilesnum",
                                                   "logtype",
                                                   "debugbreak",
                                                   "ini",
                                                   "iniFile",
                                                   "relative_path",
                                                   "ipaddress",
                                                   "target",
                                                   "port",
                                                   "protocol",
                                                   "priority",
                                                   "targetDeviceID",
                                                   "cfg",
                                                   "mode",
                                                   "server_http_port",
                                                   "provision_id",
                                                   "cfg_file",
                                                   "cert_store",
                                                   "http_server_port",
                                                   "ping",
                                                   "ApplyPolicy",
                                                   "PolicyFile",
                                                   "PolicyOverwrite",
                                                   "enable_performance_counters",
                                                   "debugConsole",
                                                   "notify_uninstalled",
                                                   "perfmon",
                                                   "category",
                                                   "regex",
                                                   "filename",
                                                   "resetperfmon",
                                                   "cleanup",
                                                   "waitPID",
                                                   "detach",
                                                   "pidfile",
                                                   "initsecurestring",
                                                   "daemon",
                                                   "provisionCaFile",
                                                   "provisionCaThumbprint",
                                                   "allowUnverifiedProvisioningServer"};
    return names;
}

bool ValidateArgumentNames(ywCore::CommandLineArgs args, std::vector<utf_string>* names) {
    const std::locale& locale = std::locale::classic();
    for (const char* known : AgentArgumentNames()) {
        utf_string name = known;
        ywCore::ToLowerRange(name, locale);
        args.Has(name);
    }
    std::map<utf_string, utf_string> invalid;
    for (const auto& entry : args) {
        if (!entry.second.used) invalid.emplace(entry.first, entry.second.value);
    }
    if (invalid.empty()) return true;
    std::cout << "The following parameters that were supplied on the command line and/or in the "
                 "INI file are not valid:\n\n";
    for (const auto& entry : invalid) {
        std::cout << '\t' << entry.first << '\n';
        if (names != nullptr) names->push_back(entry.first);
    }
    std::cout.flush();
    return false;
}

void PrintAgentUsage() {
    static const char* const lines[] = {
        "-provision [-s]  [-menu] [-debugConsole] [msgbox=<Boolean>] [deviceID=<string>] "
        "[provisionID=<string>] [wait=<long_ms>] [-recreateCert] [-startUI] [restart=<Boolean>] "
        "[-useHttpProxy] [HttpServer=<string>] [HttpServerPort=<long>] [-is_active] "
        "[sharedSecret=<string>] [enable_performance_counters=<Boolean>]",
        "-reprovision",
        "-ping -target=AMS_host -ipaddress=AMS_ip -port=AMS_port -targetDeviceID=AMS_deviceID",
        "-provision_passive",
        "-detach [pidFile=<string>]",
        "-installcert [-s] ca_cert=<string> cert=<string> [pwd=<string>] [-ca_pwd] "
        "[pwd_file=<string>] [-run_provision] [ca_store=<string>] [-run_provision] "
        "[proxy_access_type=<string>] [proxy_uri=<string>] [proxy_username=<string>] "
        "[proxy_password=<string>]",
        "-usecert [-run_provision] [device_id=<string>]",
        "-deletecert [-deleteSigningCert] [-deleteCertStore] [-deleteAstrelCert]",
        "-uninstall",
        "sleep=<long_ms>",
        "-ApplyPolicy "
        "[PolicyFile=<file_name>] "
        "[PolicyOverwrite=Overwrite/DoNotOverwrite/DoNotOverwriteDefault",
        "-perfmon [category=<string>] [-regex] [-filename=<string>]",
        "-resetperfmon",
        "-initsecurestring",
        "-restart [service=<string>] [Delay_s=<long>] [TotalTime_s=<long>] [minTimeout_s=<long>]",
        "-debug",
        "-noservice",
        "forceDeviceId=<string>",
        "-dontKillPlugins",
        "loglevel=<string> [logfile=<string>] [-filewritethrough]",
        "logfilesize=<long>",
        "logfilesnum=<long>",
        "-version",
    };
    std::cout << "Here is a list of the valid command-line arguments:\n\n";
    for (const char* line : lines) std::cout << '\t' << line << '\n';
    std::cout.flush();
}
