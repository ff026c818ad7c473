#pragma once
// Events for the operating system's log, each also recorded in the program's
// own log at info.
#include "core/base/types.h"

namespace ywCore {

// The system-log calls, replaceable so that tests can record what would be
// written. `write` receives the text itself, never a format.
struct SystemLogBackend_t {
    void (*open)(const char* ident, int options, int facility);
    void (*write)(int priority, const char* text);
    void (*close)();
};

// The backend in use; starts as the POSIX openlog/syslog/closelog.
SystemLogBackend_t GetSystemLogBackend();
// Replaces the backend and returns the one it replaced.
SystemLogBackend_t SetSystemLogBackend(const SystemLogBackend_t& backend);

// The system-log connection is process-wide: the identity is that of the
// object opened last, and any destructor closes it. Use one object at a time:
// create, report, destroy.
class EventLogger_t {
public:
    // Priorities of the system-log interface (LOG_ERR, LOG_WARNING, LOG_INFO).
    enum LogLevel_t : int { error = 3, warning = 4, information = 6 };

    explicit EventLogger_t(const utf_string& source_name);
    ~EventLogger_t();
    EventLogger_t(const EventLogger_t&) = delete;
    EventLogger_t& operator=(const EventLogger_t&) = delete;

    // The category and the event id are accepted and not used.
    DWORD ReportEvent(const utf_string& text, LogLevel_t priority, WORD category, DWORD event_id);
    DWORD ReportInformation(const utf_string& text);
    DWORD ReportWarning(const utf_string& text);
    DWORD ReportError(const utf_string& text);

private:
    DWORD m_status = 9;
    // The system log keeps a pointer to this text while it is open.
    const utf_string m_source;
};

}  // namespace ywCore
