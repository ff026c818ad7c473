#pragma once
// The configuration template of a newly installed agent, merged into the
// configuration that the installation kept.
#include "core/base/types.h"

namespace ProvisionClientLib {

class AgentConfigTemplate {
public:
    // The agent program's file name.
    static constexpr const char* kAgentProgramName = "zviagent";

    // Merges the configuration template into the agent configuration under
    // "DoNotOverwriteDefault". `installPath` is the agent's directory or its
    // program path. 0 when the template was applied without error, else -1.
    static HRESULT Apply(const utf_string& installPath);
    // The same for the agent's program path.
    static HRESULT ApplyToProgram(const utf_string& agentPath);
};

}  // namespace ProvisionClientLib
