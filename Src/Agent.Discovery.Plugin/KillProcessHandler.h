#pragma once
// The kill mode: ends one process that the agent started (a sibling of this
// one), SIGTERM first and SIGKILL after the wait. The target is held by a
// pidfd from before its parent is checked, so a process that ends and whose
// number is taken meanwhile is never the one signalled.
#include "core/base/ProcessId.h"
#include "core/base/types.h"

namespace KillProcessHandler {

// True when the process was ended or SIGKILL was delivered; false when
// elevation failed, the target is no sibling, the pid text is no number or
// signalling failed.
bool HandleKillProcess(const utf_string& pid, DWORD termWaitMs, DWORD killWaitMs);

namespace detail {
// True only when the target's parent is this process's parent and both are
// above 1.
bool PermittedToKill(const utf_string& pid);
// The target's parent process id; 0 when it cannot be read. Never throws.
zv::pid_t GetPpidByPid(const utf_string& pid);
// "/proc/" + pid + "/stat" when that is a regular file; otherwise throws
// boost::filesystem::filesystem_error.
utf_string GetProcStatPath(const utf_string& pid);
// SIGTERM through the pidfd, up to termWaitMs for the process's end, then
// SIGKILL and up to killWaitMs more; pid only names it in the log. Signals
// go to the process the descriptor was opened for and to no other, whatever
// now holds its number. True when it ended (also before the first signal)
// or SIGKILL was delivered.
bool EndThroughPidfd(int pidfd, zv::pid_t pid, DWORD termWaitMs, DWORD killWaitMs);
}  // namespace detail

}  // namespace KillProcessHandler
