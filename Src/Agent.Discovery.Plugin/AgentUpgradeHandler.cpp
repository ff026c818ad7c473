// "AgentUpgrade": the agent's updater started for an installer in the
// staging folder, once the installer proved to be one the agent may
// install. The updater installs as root, so nothing starts for a path the
// agent did not register or for bytes nobody vouched for.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "Agent.Discovery.Plugin/AgentRequestPaths.h"
#include "Agent.Discovery.Plugin/MessageHandler.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "CertMgtX509/VerifyInstallPackage.h"
#include "Provision.Client.Lib/install/UpdaterHelper.h"
#include "core/host/UniqueFd.h"
#include "core/logging/EventLogger.h"
#include "core/logging/logsite.h"
#include "core/security/ossl.h"
#include "core/text/JsonMembers.h"

namespace {

constexpr char kEventSource[] = "Zorvik Agent";
constexpr unsigned long kUpgradeRefused = 13;

// Verifies the bytes of the installer as it is now: the file is opened
// without following a link, and the checks read that open file, so a link
// or another file put under the name meanwhile is not what they read.
InstallPackageVerdict_t VerifyInstaller(const utf_string& installer,
                                        const InstallPackageChecks_t& checks) {
    InstallPackageVerdict_t verdict;
    ywCore::UniqueFd file(
        ::open(installer.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        verdict.reason = "installer cannot be opened as a regular file";
        return verdict;
    }
    static zv::crypt::ossl::Provider provider;
    return VerifyInstallPackage(file.get(), checks, provider);
}

void ReportEvent(unsigned long code, const utf_string& text) {
    ywCore::EventLogger_t events(kEventSource);
    if (code == 0) {
        events.ReportInformation(text);
    } else {
        events.ReportError(text);
    }
}

}  // namespace

bool MessageHandler::HandleAgentUpgrade(zv::agent::MessagePtr message) {
    if (message->IsResponse()) return false;

    zv::rjson request = zv::rjson::parse(message->GetMessageData());
    const utf_string installer =
        ywCore::GetOrAddJsonMember(request, "InstallerFileName").to_string();
    const utf_string agentPath = ywCore::GetOrAddJsonMember(request, "AgentPath").to_string();
    InstallPackageChecks_t checks;
    checks.sha256 = ywCore::GetOrAddJsonMember(request, "sha256").to_string();
    checks.signature = ywCore::GetOrAddJsonMember(request, "signature").to_string();
    // The agent names the channel; it applied its own channel rule before
    // it named an installer itself ("agent").
    const utf_string channel = message->GetAgentMessage().GetValue("_origin_channel");
    checks.authenticatedChannel = channel == "agent" || channel == "server";
    checks.signerCertificatePath = AgentInstallSignerPath();

    const utf_string registeredAgent = zvDiscovery::RegisteredAgentPath();
    const utf_string staging = zvDiscovery::RegisteredStagingFolder();
    ProvisionClientLib::UpdaterHelper::Result_t result{kUpgradeRefused, {}};
    utf_string stagedInstaller;
    if (!zvDiscovery::IsAgentProgram(agentPath, registeredAgent)) {
        result.second = zvDiscovery::NotAgentProgramText(agentPath, registeredAgent);
        YW_LOG_ERROR << result.second;
    } else if ((stagedInstaller = zvDiscovery::ResolveStagedInstaller(installer, staging))
                   .empty()) {
        result.second = zvDiscovery::NotStagedInstallerText(installer, staging);
        YW_LOG_ERROR << result.second;
    } else if (const auto verdict = VerifyInstaller(stagedInstaller, checks); !verdict.verified) {
        result.second = "install file [" + installer + "] could not be verified";
        YW_LOG_ERROR << result.second << ": " << verdict.reason;
    } else {
        YW_LOG_INFO << "installer [" << stagedInstaller << "] verified: " << verdict.reason;
        const ywCore::event_handle_t shutdown =
            ZorvikAgentPluginClientImpl::TaskExecuter::instance()
                ->GetScheduler()
                .GetThreadpool()
                .GetShutdownEvent();
        result = ProvisionClientLib::UpdaterHelper::StartAgentUpdater(registeredAgent,
                                                                      stagedInstaller, shutdown);
    }
    ReportEvent(result.first, result.second);

    zv::rjson answer = zv::rjson::object();
    // The code's low 32 bits as a signed number: a failed HRESULT stays
    // negative.
    answer.add("errorCode", static_cast<std::int32_t>(static_cast<std::uint32_t>(result.first)));
    answer.add("errorMessage", result.second);
    zv::agent::MessagePtr response = m_plugin.CreateResponse(message);
    response->SetMessageData(ywCore::JsonToString(answer));
    SendMessage(response);
    return true;
}
