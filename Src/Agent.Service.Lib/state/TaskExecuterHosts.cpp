// The agent state as the host of the engines below it: what plug-in
// supervision, the server connections, the local IPC endpoints and the
// upgrade works ask of the agent is answered here from the agent state.
#include "Agent.Service.Lib/state/TaskExecuter.h"

utf_string TaskExecuter::GetServerAddressPool() {
    return m_connectionController->GetTargetAddressList();
}
