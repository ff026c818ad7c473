#pragma once
// The agent's full table of its own message handlers, one per message type.
#include "Agent.Service.Lib/routing/AgentTaskHandlerTable.h"

// A new table with every handler of the agent.
AgentTaskHandlerTable_t AgentHandlerTable();
