// provision_driver: one provisioning run of the process-wide provisioning
// executer, for the whole-program tests. Hard-linked beside the agent program
// into a folder of its own, it shares the agent's program folder, its
// configuration file and its certificate stores, and makes the executer calls
// of a provisioning run in the order the agent's provisioner makes them.
//
// Arguments (name=value, names without regard to case):
//   host, ipaddress, port, protocol, priority, targetDeviceID   the target
//   deviceID          the device to provision ("e2e-agent" when absent)
//   provisionID, sharedSecret, recreateCert, is_active, HttpServer,
//   HttpServerPort, webSocketsPriority (100)
//   credential=<domain\user>, credentialPassword
//   caThumbprint, caFile, allowUnverified   the trust of the provisioning server
//   protocolMethod, cipherList   the OpenSSL settings (the executer's when absent)
//   config            the configuration file to write (zviagent.cfg beside)
//   waitLoops (1), wait (30000 ms)
//   loglevel, logtype  as the agent takes them
//
// Output, one line each, in this order:
//   client <client ID>
//   certificate <1 when the clients present a client certificate, else 0>
//   work <1 when a request was submitted, else 0>
//   wait <the result of Wait>
//   state <GetProvisionState, decimal>
//   code <GetProvisionCode, decimal>
//   rpcerror <the text of the last RPC failure, empty when none>
//   refusal <the text of the last refusal of the server's certificate>
//   result key=[<key>], value=[<value>]   (one per result; secret values
//                                          show as "*censored*")
//   workwait <the result of WaitProvisionWork, or "-" when no work ran>
//   stopped <the result of Stop>
// The exit status is 0 when the run was made, 2 for an error before it.
#include <boost/filesystem.hpp>
#include <iostream>
#include <memory>
#include <string>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "AsyncRpcCommon/message/DeviceId.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/service/ProcessEnvironment.h"
#include "AsyncRpcCommon/tasks/HostProperties.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/provisioning/ConnectionInfoProvider.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"
#include "certmgmt/DefaultCertSettings.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/security/credential.h"
#include "core/security/securestring.h"
#include "core/settings/CommandLineArgs.h"
#include "core/setup/LoggerSetup.h"

namespace {

// The executer waits for the request works this long at most, so that a work
// that never ends cannot hold the driver for ever.
constexpr DWORD kWorkWait_ms = 30000;

using ProvisionClientLib::ProvisionTaskExecuter;

int Run(ywCore::CommandLineArgs& args) {
    // The certificate stores and the secure strings of the agent program.
    InstallCertificateServices();
    ywCore::DefaultCertSettings::SetStore(ProvisionClientLib::GetDefaultCertStoreName());
    ProvisionTaskExecuter* executer = ProvisionTaskExecuter::instance();
    // The tests run without a FIPS module, as the agent does with "FipsMode"
    // "false".
    executer->GetProvider().fips = args.GetBool("fips", false);
    if (args.Has("protocolMethod") || args.Has("cipherList")) {
        ProvisionClientLib::OpenSSLSettings settings = executer->GetOpenSSLSettings();
        settings.protocol = args.GetStringOrDefault("protocolMethod", settings.protocol);
        settings.cipherList = args.GetStringOrDefault("cipherList", settings.cipherList);
        executer->SetOpenSSLSettings(settings);
    }

    const ProvisionClientLib::ConnectionInfo_t target(
        args.GetString("host"), args.GetStringOrDefault("ipaddress", args.GetString("host")),
        args.GetString("port"), args.GetString("protocol"),
        args.GetStringOrDefault("priority", "1"), args.GetString("targetDeviceID"));
    const utf_string deviceId = args.GetStringOrDefault("deviceID", "e2e-agent");
    const utf_string agentDeviceId = ywAsyncRpcCommon::GetAgentDeviceID(deviceId);
    const bool httpServer = args.GetBool("HttpServer", false);
    const utf_string config =
        args.GetStringOrDefault("config", zv::directories::GetProgramDirectory() + "/zviagent.cfg");

    executer->Start(httpServer, static_cast<long>(args.GetLong("HttpServerPort", 17790)));
    executer->SetConfigName(config);
    executer->SetProvisionId(args.GetString("provisionID"));
    executer->SetActive(args.GetBool("is_active", true));
    executer->SetSharedSecret(ywCore::securestring(args.GetString("sharedSecret").c_str()));
    executer->SetRecreateCertificate(args.GetBool("recreateCert", false));
    std::shared_ptr<ywCore::credential> credential;
    if (args.Has("credential")) {
        credential = std::make_shared<ywCore::credential>(
            args.GetString("credential").c_str(), args.GetString("credentialPassword").c_str());
    }
    executer->SetCredential(credential);
    executer->GetTargetProvider().SetTargets(target);
    executer->SetProxyInfo(ywAsyncRpcCommon::ProxyInfo_t());
    executer->SetWebSocketsPriority(static_cast<long>(args.GetLong("webSocketsPriority", 100)));
    ProvisionClientLib::ProvisioningTrust_t trust;
    trust.caFile = args.GetString("caFile");
    trust.caThumbprint = args.GetString("caThumbprint");
    trust.allowUnverified = args.GetBool("allowUnverified", false);
    executer->SetProvisioningTrust(trust);
    executer->CreateAsyncClient(deviceId, agentDeviceId);
    std::cout << "client " << executer->GetClientId() << std::endl;
    std::cout << "certificate " << (executer->GetUseClientCertificate() ? 1 : 0) << std::endl;

    const DWORD wait = static_cast<DWORD>(args.GetLong("wait", 30000));
    const bool workCreated = executer->CreateRequestProvisionWork(
        static_cast<std::size_t>(args.GetLong("waitLoops", 1)), wait, ywCore::event_handle_t());
    std::cout << "work " << (workCreated ? 1 : 0) << std::endl;
    std::cout << "wait " << executer->Wait(wait, ywCore::event_handle_t()) << std::endl;
    std::cout << "state " << executer->GetProvisionState() << std::endl;
    std::cout << "code " << executer->GetProvisionCode() << std::endl;
    std::cout << "rpcerror " << executer->GetErrorText() << std::endl;
    std::cout << "refusal " << executer->GetTrustRefusal() << std::endl;
    ywAsyncRpcCommon::param_map_t results;
    executer->GetProvisionResults(results);
    ywAsyncRpcCommon::CPropertyMap printable;
    for (const auto& entry : results) printable.Set(entry.first, entry.second);
    if (!printable.empty()) {
        std::cout << ywAsyncRpcCommon::PrintPropertyMap(
                         printable, "result", "\n",
                         ywAsyncRpcCommon::SecretPropertyFilter(printable), printable.size())
                  << std::endl;
    }

    executer->StopAsyncClient();
    std::cout << "workwait ";
    if (workCreated) {
        std::cout << executer->WaitProvisionWork(kWorkWait_ms, ywCore::event_handle_t());
    } else {
        std::cout << "-";
    }
    std::cout << std::endl;
    std::cout << "stopped " << executer->Stop(5000) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ywCore::CommandLineArgs args(argc, argv);
    const utf_string logs = ywAsyncRpcCommon::SetupProcessEnvironment();
    // The folders the agent program makes at its start: the received files
    // are written into the temporary one.
    for (const utf_string& directory :
         {logs, zv::directories::GetAppDataDirectory(), zv::directories::GetTempDirectory()}) {
        boost::system::error_code ec;
        boost::filesystem::create_directories(directory, ec);
    }
    args.Set("logfilename", ywAsyncRpcCommon::GetProgramFileInDirectory(logs).c_str());
    ywCore::SetupLoggerFromCommandLine(args);
    int status = 2;
    se_exception_initializer guard;
    try {
        status = Run(args);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) std::cout << "error " << guard.GetErrorText() << std::endl;
    ywCore::logger::instance()->flush();
    return status;
}
