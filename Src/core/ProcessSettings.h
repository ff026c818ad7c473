#pragma once
// The one process-wide settings object: the critical-error handler of the
// process, the handlers of POSIX signals by number and the program's parsed
// command line as given at start-up.
//
// This is the object's first shape: it holds its state; the signal monitor
// thread and the critical-error interface are added with the signal
// handling.
#include <boost/thread/recursive_mutex.hpp>
#include <functional>
#include <map>

#include "core/CommandLineArgs.h"
#include "core/singleton.h"
#include "core/types.h"

namespace ywCore {

class ywProcessSettings : public singleton<ywProcessSettings> {
public:
    // Called with the signal number, on the thread that received the signal.
    using SignalHandlerFunc_t = std::function<void(int)>;
    // Receives a critical error's code and text.
    using CriticalErrorHandler_t = std::function<void(unsigned long, const utf_string&)>;

    virtual ~ywProcessSettings();

    ywProcessSettings(const ywProcessSettings&) = delete;
    ywProcessSettings& operator=(const ywProcessSettings&) = delete;

    // Replaces the stored arguments (unparsed list, argument map with the
    // entries' used marks, program path) with a copy of args.
    void SetStartupInfo(const CommandLineArgs& args);
    // A copy of the arguments of the last SetStartupInfo; empty before.
    CommandLineArgs GetStartupInfo();

protected:
    // Throws boost::thread_resource_error when the recursive mutex cannot be
    // created.
    ywProcessSettings();
    friend class singleton<ywProcessSettings>;

private:
    // Empty until the critical-error interface takes this slot over.
    CriticalErrorHandler_t m_criticalErrorHandler;
    // Guards the handler table and the start-up arguments.
    boost::recursive_mutex m_lock;
    std::map<int, SignalHandlerFunc_t> m_signalHandlers;
    CommandLineArgs m_startupArgs;
};

}  // namespace ywCore
