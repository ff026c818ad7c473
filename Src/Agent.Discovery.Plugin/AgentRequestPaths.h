#pragma once
// The paths the agent's own requests (restart, upgrade) name are checked
// against what the agent registered when it started this program: its own
// program and its staging folder. The registration comes from the agent
// alone; a request's data may come from anyone who can address this
// program, and whatever it names runs as root.
#include "core/base/types.h"

namespace zvDiscovery {

// The registration values "_agent_path" and "_dir_staging" (empty when the
// agent sent none).
utf_string RegisteredAgentPath();
utf_string RegisteredStagingFolder();

// True when both paths resolve, links followed, to one existing file.
bool IsAgentProgram(const utf_string& path, const utf_string& registered);
utf_string NotAgentProgramText(const utf_string& path, const utf_string& registered);

// The resolved path of a regular file, itself no link, that lies inside the
// resolved staging folder; empty for anything else.
utf_string ResolveStagedInstaller(const utf_string& path, const utf_string& staging);
utf_string NotStagedInstallerText(const utf_string& path, const utf_string& staging);

}  // namespace zvDiscovery
