#pragma once
// Waits for and tests another process through its entry under "/proc/".
// Neither function signals or reaps the process, and it need not be a child.
#include <utility>

#include "core/base/ProcessId.h"
#include "core/base/types.h"

namespace ywCore {

// Polls until the process's entry has gone or totalMs has run out
// (INFINITE: no limit; the last poll may come up to one interval late).
// (true, 0) when it has gone; (false, WAIT_TIMEOUT) when the time ran out;
// (false, errno) when the entry could not be examined; (false, guard code)
// after an exception.
std::pair<bool, int> wait_pid(zv::pid_t pid, DWORD totalMs, DWORD pollMs);

// (true, 0) when the process exists (the caller's own id always does);
// otherwise (false, errno of the failed look-up, ENOENT for a missing
// process) or (false, guard code) after an exception. With logOutcome an
// info line reports the result.
std::pair<bool, int> is_pid_running(zv::pid_t pid, bool logOutcome);

}  // namespace ywCore
