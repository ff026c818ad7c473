#pragma once
// The one process-wide settings object: the critical-error handler of the
// process, the handlers of POSIX signals by number with the signal monitor
// thread that calls them, and the program's parsed command line as given at
// start-up.
//
// The monitor waits synchronously (sigtimedwait) for the signals that have a
// handler; no asynchronous signal handler is installed and no signal mask is
// changed. The program must block every registered signal in all threads
// before it starts any thread, so that the signals stay pending until the
// monitor takes them.
#include <pthread.h>

#include <functional>
#include <map>

#include "core/base/singleton.h"
#include "core/base/types.h"
#include "core/host/UniqueFd.h"
#include "core/settings/CommandLineArgs.h"
#include "core/threading/CriticalError.h"
#include "core/threading/RecursiveMutex.h"

namespace ywCore {

// Permission bits (0600: owner read and write) of the named shared-memory
// objects, mutexes and message queues the programs create.
int GetDefaultAccessMode();

class ywProcessSettings : public singleton<ywProcessSettings>, public CriticalErrorHandlerImpl {
public:
    // Called with the signal number, on the signal monitor thread.
    using SignalHandlerFunc_t = std::function<void(int)>;

    ~ywProcessSettings() override;

    ywProcessSettings(const ywProcessSettings&) = delete;
    ywProcessSettings& operator=(const ywProcessSettings&) = delete;

    // Registers or replaces the handler of one signal. With start, makes sure
    // a monitor thread runs that waits for the signal: a signal that had no
    // entry yet restarts a running monitor. Without start, a running monitor
    // does not wait for a newly registered signal until a later restart.
    // Throws std::runtime_error when the monitor thread cannot be created;
    // the handler stays registered. A handler running on the monitor thread
    // may not register a new signal with start.
    void SetCtrlHandler(int signal, const SignalHandlerFunc_t& handler, bool start);
    // The same handler for SIGINT and SIGTERM, with one monitor (re)start.
    void SetTerminationHandler(const SignalHandlerFunc_t& handler);
    // A copy of the registered handler; empty when there is none.
    SignalHandlerFunc_t GetCtrlHandler(int signal);
    // Removes the handler of the signal, or all handlers for a negative
    // number. True when something was removed. A running monitor still waits
    // for a removed signal, which then ends the process.
    bool RemoveCtrlHandler(int signal);

    // Replaces the stored arguments (unparsed list, argument map with the
    // entries' used marks, program path) with a copy of args.
    void SetStartupInfo(const CommandLineArgs& args);
    // Parses argc and argv and stores the result as above.
    void SetStartupInfo(int argc, const utf_char* const* argv);
    // A copy of the arguments of the last SetStartupInfo; empty before.
    CommandLineArgs GetStartupInfo();

    // The action for a signal that is waited for but has no handler: logs a
    // warning, flushes the log and aborts the process.
    [[noreturn]] static void terminate_handler(int signal);
    // Body of the monitor thread; param is the settings object.
    static void* signal_monitor_thread(void* param);

protected:
    // Throws boost::thread_resource_error when the recursive mutex cannot be
    // created. Starts no thread and touches no signal mask.
    ywProcessSettings();
    friend class singleton<ywProcessSettings>;

private:
    // Ends the running monitor thread, if any, and waits for it.
    void StopMonitor();
    // True when the monitor thread self has been asked to end.
    bool MonitorMustEnd(pthread_t self);

    // The monitor thread; valid only while m_hasMonitor.
    pthread_t m_monitorThread{};
    bool m_hasMonitor = false;
    // Readable once the running monitor is asked to end, so that it can
    // sleep until a signal or that request comes; made with each monitor.
    UniqueFd m_wake;
    // Guards the monitor thread, the handler table, the stop flag and the
    // start-up arguments. Never held while a handler runs or a join waits.
    RecursiveMutex m_lock;
    std::map<int, SignalHandlerFunc_t> m_signalHandlers;
    bool m_stop = false;
    CommandLineArgs m_startupArgs;
};

}  // namespace ywCore
