#pragma once
// The agent's own message handlers by the message type they answer: each
// entry makes a fresh handler for one message, so that handlers keep nothing
// between messages. The agent state is handed the table when it starts;
// tests hand it only the entries they need.
#include <functional>
#include <map>

#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"
#include "core/base/types.h"
#include "core/text/lessiPred.h"

class IAgentState;

using AgentTaskHandlerFactory_t = std::function<IAgentTaskHandler_ptr_t(IAgentState& state)>;
// Message types compare without regard to case; a type added twice keeps
// its first entry (std::map::emplace).
using AgentTaskHandlerTable_t =
    std::map<utf_string, AgentTaskHandlerFactory_t, zv::string::lessiPred>;
