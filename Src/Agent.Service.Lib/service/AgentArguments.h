#pragma once
// The agent's table of argument names, the listing of names outside it, and
// the usage text.
#include <vector>

#include "core/settings/CommandLineArgs.h"

// The names the agent knows, in table order.
const std::vector<const char*>& AgentArgumentNames();

// Marks every known name used; lists the arguments whose mark is still not
// set on standard output and returns false, or returns true when there are
// none. Callers hand it a copy of their arguments; with `invalid` they also
// get the names listed, in their order.
bool ValidateArgumentNames(ywCore::CommandLineArgs args,
                           std::vector<utf_string>* invalid = nullptr);

void PrintAgentUsage();
