#pragma once
// The agent daemon's service name.
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

class AgentService {
public:
    // "ruzazerez"; the argument is not used.
    static utf_string GetAgentServiceName(const utf_string* unused = nullptr);
};

}  // namespace ywAsyncRpcCommon
