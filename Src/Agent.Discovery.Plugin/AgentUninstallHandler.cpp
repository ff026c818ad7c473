// "UninstallAgent": the agent's own package removed by the system package
// tool, started detached so that it outlives this program, which it removes
// too.
#include <string>
#include <vector>

#include "Agent.Discovery.Plugin/MessageHandler.h"
#include "Provision.Client.Lib/base/AgentDistro.h"
#include "Provision.Client.Lib/install/PackageManager.h"
#include "core/logging/logsite.h"

namespace {

constexpr char kUninstallPackageName[] = "zviagent";
constexpr DWORD kUninstallStarted = 0;
constexpr DWORD kUninstallNotStarted = 2;

// The answer's status and package names: the first name under
// "product_code", each further one under "product_code" and its position;
// a refusal also gives its reason under "errorMessage".
MessageHandler::addPropertiesFunc_t UninstallAnswerFiller(DWORD status,
                                                          std::vector<utf_string> names,
                                                          utf_string refusal) {
    return [status, names = std::move(names),
            refusal = std::move(refusal)](ywAsyncRpcCommon::param_map_t& properties) {
        properties["status"] = std::to_string(status);
        if (!refusal.empty()) properties["errorMessage"] = refusal;
        for (std::size_t i = 0; i < names.size(); ++i) {
            properties[i == 0 ? utf_string("product_code") : "product_code" + std::to_string(i)] =
                names[i];
        }
    };
}

ProvisionClientLib::ISystemPackageManager_ptr_t AgentPackageManager() {
    return ProvisionClientLib::LinuxPackageManager::GetAgentPackageManager(
        ProvisionClientLib::AgentDistro::Get(ProvisionClientLib::kDefaultAgentDistro));
}

}  // namespace

bool MessageHandler::HandleAgentUninstall(zv::agent::MessagePtr message) const {
    if (message->IsResponse()) return false;

    DWORD status = kUninstallNotStarted;
    utf_string refusal;
    const zvDiscovery::AgentPackageGate::Scope gate(m_agentPackageGate, message->GetMessageType(),
                                                    message->GetMessageId());
    if (!gate.Holder().empty()) {
        refusal = zvDiscovery::NotStartedText("Agent uninstall", gate.Holder());
        YW_LOG_ERROR << refusal;
    } else if (AgentPackageManager()->IsIstalled(kUninstallPackageName, "")) {
        YW_LOG_INFO << "uninstalling Agent Service package [" << kUninstallPackageName << "]";
        if (AgentPackageManager()->Uninstall(kUninstallPackageName, "") == 0) {
            YW_LOG_INFO << " Agent Service package [" << kUninstallPackageName
                        << "] is uninstalled.";
            status = kUninstallStarted;
        } else {
            YW_LOG_ERROR << " Agent Service package [" << kUninstallPackageName
                         << "] is not uninstalled.";
        }
    } else {
        YW_LOG_INFO << "Agent Service package [" << kUninstallPackageName << "] is not installed.";
    }

    const auto answer = SetPingResponseMessage(
        message, UninstallAnswerFiller(status, {kUninstallPackageName}, refusal));
    SendMessage(answer);
    return true;
}
