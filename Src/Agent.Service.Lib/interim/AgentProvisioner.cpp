#include "Agent.Service.Lib/interim/AgentProvisioner.h"

#include "core/logging/logsite.h"

ProvisionResult_t AgentProvisioner::RunProvision(ywCore::CommandLineArgs& /*args*/) {
    ProvisionResult_t result;
    result.code = 1;
    result.text = "command [provision] is not built yet";
    YW_LOG_ERROR << result.text;
    return result;
}
