#pragma once
// Restarting or powering off the machine on request.
#include "core/base/types.h"

namespace ywnetsys {

// Makes the process effective root and starts a detached thread that waits
// waitSeconds, flushes the log and the file systems and asks the kernel to
// restart (restart set) or power off. 0 once the thread runs; non-zero when
// the process could not become root (nothing is started then) or the thread
// could not be started. The message and the last value are not used.
HRESULT ShutdownLocalComputer(const utf_string& message, BOOL restart, DWORD waitSeconds,
                              DWORD reason);

}  // namespace ywnetsys
