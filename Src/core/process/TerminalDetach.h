#pragma once
// Turns the calling process into a daemon with a pid file, and switches a
// process that runs as root to another user.
#include "core/base/types.h"

namespace ywCore {

class TerminalDetach {
public:
    TerminalDetach() = default;
    explicit TerminalDetach(const utf_string& pidFilePath) : m_pidFilePath(pidFilePath) {}
    virtual ~TerminalDetach() = default;

    // Forks; the parent waits (at most 2 seconds) for the child's report and
    // ends inside this call: exit status 0 once the child has detached, 1
    // otherwise. Returns in the child only, which then runs in a new session
    // in "/", with its standard streams on /dev/null, the detach signals back
    // at their defaults, and its pid in the pid file. Throws w32_exception (6)
    // when fork, setsid or chdir fails.
    //
    // With untilReady the parent waits instead for the child's ReportReady
    // (exit status 0) or ReportFailure (its text on the parent's standard
    // error, exit status 1), at most readyWaitMs; a child that ends without
    // a report, or no report in time, ends the parent with 1 and a line that
    // says so. So a service manager learns whether the daemon has started.
    void Detach(bool untilReady = false, DWORD readyWaitMs = 0);

    // In a child detached until ready: the start has succeeded, or failed
    // for the reason given. The first report counts; later ones do nothing.
    static void ReportReady();
    static void ReportFailure(const utf_string& text);

    // Replaces whatever is at the pid-file path by a new file holding the id
    // in decimal digits. 0, or the data stream's code of the failed open or
    // write. Throws boost::filesystem::filesystem_error when the path cannot
    // be examined or removed.
    DWORD CreatePidFile(int pid) const;

    // Removes the pid file when it still holds exactly this id, so that a
    // stopped process leaves no file naming it while a file another
    // process has written since stays. True when the file was removed.
    bool RemovePidFile(int pid) const;

    // When the process runs as root: switches groups and user id to those of
    // the named user. Throws ywException: 22 for a user the password database
    // does not hold, the errno of a failed change otherwise.
    void SetActiveUser(const utf_string& userName);

    const utf_string& GetPidFilePath() const noexcept { return m_pidFilePath; }

private:
    utf_string m_pidFilePath;
};

// Points standard input at /dev/null for reading, standard output and error
// at it for writing; failures are ignored. Async-signal-safe, so that a child
// between fork and exec may call it too.
void RedirectStandardStreamsToNull() noexcept;

// The parent's handler while it waits for the child: SIGUSR1 ends the process
// with status 0, SIGALRM and SIGCHLD with 1 (through _exit); any other signal
// returns.
void detach_signal_handler(int sig);

}  // namespace ywCore
