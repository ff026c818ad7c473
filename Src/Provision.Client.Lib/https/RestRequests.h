#pragma once
// The agent's REST calls to the server outside its websocket connection:
// an HTTPS POST of a JSON body to "/zorvik/agentmanagement/api/" + method,
// presenting the agent's certificate and trusting the agent's CA besides
// the system's trust. Only the answer's status counts. Each call blocks the
// calling thread and keeps no state.
#include "core/base/types.h"

namespace ProvisionClientLib {

// Tells the server that the agent with this device ID was uninstalled. 0
// when the server answered 200; otherwise 0xFFFFFFFF (or the code of what
// was thrown) and the reason in text. Server and port are trimmed, an IPv6
// server bracketed; nothing is sent when a check of the input fails.
DWORD SendAgentUninstalledRequest(const utf_string& deviceId, const utf_string& server,
                                  const utf_string& port, const utf_string& proxyUser,
                                  const utf_string& proxyPassword, utf_string& text);

}  // namespace ProvisionClientLib
