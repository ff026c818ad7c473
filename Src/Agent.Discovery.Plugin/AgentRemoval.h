#pragma once
// The removal of the agent's package runs detached: the package tool
// outlives this program, which the removal stops and deletes. While it runs
// no other upgrade or removal of the agent may start, also not from this
// program started anew. The removal's process is therefore known by its pid,
// its start time and the boot it runs in (so that the pid taken again by
// another process never counts for it) and recorded in a file of the
// application-data folder.
#include <sys/types.h>

#include <functional>

#include "core/base/types.h"

namespace zvDiscovery {

struct ProcessIdentity {
    pid_t pid = 0;
    // Clock ticks from the boot to the process's start.
    unsigned long long startTicks = 0;
    utf_string bootId;

    bool operator==(const ProcessIdentity& other) const {
        return pid == other.pid && startTicks == other.startTicks && bootId == other.bootId;
    }
};

// The identity of a process that runs now; false when there is none of that
// pid or it has ended (a zombie).
bool ReadProcessIdentity(pid_t pid, ProcessIdentity& identity);

// Runs `start`, which starts a program detached (forked twice, in a session
// of its own), and returns its result. `started` gets the program it left
// running: during the start this process is the subreaper of its
// descendants, so the orphaned program becomes its child. Its pid is 0 when
// nothing was left running (the program ended already) or it cannot be
// told.
DWORD StartAndAdoptDetached(const std::function<DWORD()>& start, ProcessIdentity& started);

// The record of the agent's removal that runs.
class AgentRemovalRecord {
public:
    // The record file "agent-removal" in the application-data folder.
    AgentRemovalRecord();
    explicit AgentRemovalRecord(utf_string path);

    // The recorded removal while its process runs; pid 0 when none does. A
    // record of a process that has ended is removed; one that anybody but
    // root or this user could have written is not believed.
    ProcessIdentity Running() const;
    // Replaces the record; failures are logged.
    void Save(const ProcessIdentity& removal) const;

    const utf_string& Path() const { return m_path; }

private:
    utf_string m_path;
};

}  // namespace zvDiscovery
