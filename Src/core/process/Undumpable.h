#pragma once
// Keeps the process's memory to itself: a process that holds secrets (the
// agent's secure-string key, the job engine's database key and the job
// credentials) writes no core file, and other processes of its user can
// neither attach to it nor read its memory through /proc.

namespace ywCore {

// prctl(PR_SET_DUMPABLE, 0). The flag belongs to the process image: a
// child keeps it until it executes a program, which starts dumpable again.
// A change of the process's user or group ids sets it to the system's
// setting for such processes (fs.suid_dumpable), so the call goes after a
// privilege drop. A refusal is logged as a warning; returns whether the
// process is not dumpable now.
bool MakeProcessUndumpable();

}  // namespace ywCore
