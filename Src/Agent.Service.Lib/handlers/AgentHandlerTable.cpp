#include "Agent.Service.Lib/handlers/AgentHandlerTable.h"

#include <memory>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/handlers/AgentReprovisionTaskHandler.h"
#include "Agent.Service.Lib/handlers/AgentUpgradeTaskHandler.h"
#include "Agent.Service.Lib/handlers/CertificateUpdateTaskHandler.h"
#include "Agent.Service.Lib/handlers/CollectDiagnosticsTaskHandler.h"
#include "Agent.Service.Lib/handlers/CollectPluginDiagnosticsTaskHandler.h"
#include "Agent.Service.Lib/handlers/GetAgentConfigDataTaskHandler.h"
#include "Agent.Service.Lib/handlers/GetDetailsTaskHandler.h"
#include "Agent.Service.Lib/handlers/GetPluginInfoTaskHandler.h"
#include "Agent.Service.Lib/handlers/GetPluginListTaskHandler.h"
#include "Agent.Service.Lib/handlers/GetTimeTaskHandler.h"
#include "Agent.Service.Lib/handlers/GetVersionTaskHandler.h"
#include "Agent.Service.Lib/handlers/InstallCompleteTaskHandler.h"
#include "Agent.Service.Lib/handlers/SetAgentConfigDataTaskHandler.h"
#include "Agent.Service.Lib/handlers/SetLogLevelTaskHandler.h"
#include "Agent.Service.Lib/handlers/SetNewServerConnection.h"
#include "Agent.Service.Lib/handlers/SetPluginsStatusTaskHandler.h"
#include "Agent.Service.Lib/handlers/SetServerConnectionPool.h"
#include "Agent.Service.Lib/handlers/ShutdownPluginsTaskHandler.h"
#include "Agent.Service.Lib/handlers/TerminatePluginTaskHandler.h"
#include "Agent.Service.Lib/handlers/TestServerConnection.h"
#include "Agent.Service.Lib/handlers/UninstallTaskHandler.h"
#include "Agent.Service.Lib/routing/InfraPingTaskHandler.h"

namespace {

namespace C = AgentMessageConstants;

// An entry for a handler that needs nothing of the agent state.
template <class Handler>
void Add(AgentTaskHandlerTable_t& table, const utf_string& type) {
    table.emplace(type, [](IAgentState&) { return std::make_shared<Handler>(); });
}

// An entry for a handler that works on the agent state.
template <class Handler>
void AddWithState(AgentTaskHandlerTable_t& table, const utf_string& type) {
    table.emplace(type, [](IAgentState& state) { return std::make_shared<Handler>(state); });
}

}  // namespace

AgentTaskHandlerTable_t AgentHandlerTable() {
    AgentTaskHandlerTable_t table;
    Add<GetDetailsTaskHandler>(table, C::kTypeGetDetails);
    Add<GetTimeTaskHandler>(table, C::kTypeGetTime);
    Add<GetVersionTaskHandler>(table, C::kTypeGetVersion);
    Add<GetPluginListTaskHandler>(table, C::kTypeGetPluginList);
    Add<GetPluginInfoTaskHandler>(table, C::kTypeGetPluginInfo);
    Add<InstallCompleteTaskHandler>(table, C::kTypePluginsInstallationComplete);
    Add<TerminatePluginTaskHandler>(table, C::kTypeKillPlugin);
    Add<ShutdownPluginsTaskHandler>(table, C::kTypeShutdownAllPlugins);
    Add<SetLogLevelTaskHandler>(table, C::kTypeSetLogLevel);
    Add<CollectDiagnosticsTaskHandler>(table, C::kTypeCollectDiagnostics);
    Add<CollectPluginDiagnosticsTaskHandler>(table, C::kTypeCollectPluginDiagnostics);
    AddWithState<InfraPingTaskHandler>(table, C::kTypeInfraPing);
    AddWithState<UninstallTaskHandler>(table, C::kTypeUninstallAgent);
    Add<TestServerConnection>(table, C::kTypeTestServerConnection);
    Add<SetNewServerConnection>(table, C::kTypeSetNewServerConnection);
    Add<CertificateUpdateTaskHandler>(table, C::kTypeAgentCertificateUpdate);
    Add<GetAgentConfigDataTaskHandler>(table, C::kTypeGetAgentConfigData);
    Add<SetAgentConfigDataTaskHandler>(table, C::kTypeSetAgentConfigData);
    Add<SetServerConnectionPool>(table, C::kTypeSetServerConnectionPool);
    Add<AgentUpgradeTaskHandler>(table, C::kTypeAgentUpgrade);
    Add<AgentReprovisionTaskHandler>(table, C::kTypeAgentReprovision);
    Add<SetPluginsStatusTaskHandler>(table, C::kTypeSetPluginsStatus);
    return table;
}
