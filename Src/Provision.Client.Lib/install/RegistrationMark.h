#pragma once
// The agent's note that it has registered with its server: the process id
// of the agent that last did, in "zviagent.registered" beside the program.
// The updater reads it to tell whether the agent it replaces was connected
// and whether the new one has registered since it started.
#include "core/base/ProcessId.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

constexpr const char* kRegistrationMarkName = "zviagent.registered";

// Records the calling process as registered, in the folder given (the
// agent's own folder); replaced whole, so a reader never sees half of it.
// Failures are logged, never thrown.
void RecordRegistration(const utf_string& agentFolder);
// The process id the folder's note names; 0 when there is none or it cannot
// be read.
zv::pid_t RegisteredProcess(const utf_string& agentFolder);
// Removes the note; true when none is left.
bool ClearRegistration(const utf_string& agentFolder);

}  // namespace ProvisionClientLib
