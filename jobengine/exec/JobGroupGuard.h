#pragma once
// Ends the process groups of running jobs when the engine itself ends in a
// way that leaves it no time to end them: killed, crashed, or gone before
// its own stop reached them.
//
// Each job leads a process group of its own. A parent-death signal could
// end only a job's first process (its shell), not what it started, and it
// fires when the thread that forked the job ends, which in the engine can
// be any thread of a pool. So a guard process, forked from the engine once
// at start, keeps the list of the groups of running jobs, told over a socket
// whose other end only the engine holds. When that end closes (the engine
// has ended, however it ended), the guard sends each listed group SIGTERM,
// waits up to the grace for the groups to empty, sends SIGKILL to what is
// left and ends. A guard started after the engine died finds the socket
// closed at once.
//
// The guard only makes system calls and keeps a fixed table: it may be
// forked from a process that already runs threads.
//
// The engine keeps the list it told the guard. A guard that has ended
// (killed by hand, or by the kernel when memory ran out), or that does not
// take a message within a second, is replaced: the engine kills it, forks a
// new one, tells it every listed group and logs a warning. This is noticed
// at the next listing or unlisting (a job's start or end) and at each Check.
#include <sys/types.h>

#include <chrono>

#include "jobengine/Limits.h"

namespace JobEngine {

class JobGroupGuard {
public:
    // The most groups the guard lists at once; more are not guarded.
    static constexpr int kMaxGroups = 4096;
    // SIGTERM, then SIGKILL to what is still there after this long.
    static constexpr std::chrono::milliseconds kDefaultGrace{kStopGraceMs};

    // Forks the guard; false (errno set) when it could not be made. Once
    // only: later calls return true and change nothing.
    static bool Start(std::chrono::milliseconds grace = kDefaultGrace);
    // Whether a guard was started and is still there (a replaced one
    // counts; Running is false once no replacement could be made).
    static bool Running();
    // The guard's pid, 0 when none was started.
    static pid_t Pid();

    // Lists and unlists a job's group. Both do nothing without a guard; a
    // guard that has ended or does not take the message (within a second)
    // is replaced. Not for a child between fork and exec: both lock, and a
    // replacement logs.
    static void Add(pid_t group);
    static void Remove(pid_t group);
    // Replaces a guard that has ended; nothing else. Cheap enough for a
    // periodic pass.
    static void Check();

    // Closes the engine's end: the guard ends the groups still listed and
    // itself, which is waited for up to `wait` (its groups' grace included).
    // Start may follow. The program's last step, so that no guard outlives
    // an engine that ended in order.
    static void Stop(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));
};

}  // namespace JobEngine
