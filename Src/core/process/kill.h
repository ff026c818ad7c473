#pragma once
// Ends another process by its id: one signal with its outcome logged, or a
// request to end (SIGTERM) that falls back to SIGKILL after a wait. The
// process need not be a child; one that has exited but is not yet reaped
// still counts as present.
#include "core/base/ProcessId.h"
#include "core/base/types.h"

namespace ywCore {

// 0 when the signal was delivered or the process no longer exists,
// otherwise the errno of the failed kill. The pid must be above 0: kill
// treats 0 and below as process groups.
int kill_impl(zv::pid_t pid, int signal);

// SIGTERM, up to termWaitMs for the process to go, then SIGKILL and up to
// killWaitMs more. True when it went within a wait (errno 0) or SIGKILL was
// delivered although it is still listed (errno 0); false, with errno the
// error, when SIGKILL could not be delivered.
bool kill_with_escalation(zv::pid_t pid, DWORD termWaitMs, DWORD killWaitMs);

}  // namespace ywCore
