#include "core/logging/EventLogger.h"

#include <syslog.h>

#include <mutex>

#include "core/base/ControlCharacters.h"
#include "core/logging/logsite.h"

namespace ywCore {
namespace {

void PosixOpen(const char* ident, int options, int facility) {
    ::openlog(ident, options, facility);
}
// The text is an argument of a fixed format, so '%' in it is never read as a
// directive.
void PosixWrite(int priority, const char* text) {
    ::syslog(priority, "%s", text);
}
void PosixClose() {
    ::closelog();
}

std::mutex& BackendLock() {
    static std::mutex m;
    return m;
}

SystemLogBackend_t& Backend() {
    static SystemLogBackend_t backend{&PosixOpen, &PosixWrite, &PosixClose};
    return backend;
}

}  // namespace

SystemLogBackend_t GetSystemLogBackend() {
    std::lock_guard<std::mutex> lock(BackendLock());
    return Backend();
}

SystemLogBackend_t SetSystemLogBackend(const SystemLogBackend_t& backend) {
    std::lock_guard<std::mutex> lock(BackendLock());
    SystemLogBackend_t previous = Backend();
    Backend() = backend;
    return previous;
}

EventLogger_t::EventLogger_t(const utf_string& source_name) : m_source(source_name) {
    GetSystemLogBackend().open(m_source.c_str(), LOG_PID, LOG_USER);
    m_status = 0;
}

EventLogger_t::~EventLogger_t() {
    GetSystemLogBackend().close();
}

DWORD EventLogger_t::ReportEvent(const utf_string& text, LogLevel_t priority, WORD /*category*/,
                                 DWORD /*event_id*/) {
    YW_LOG_INFO << "event string [" << text << "], type [" << static_cast<int>(priority) << "]";
    // One event is one entry of the system log, as one call is one line of
    // the program's own log, whatever the text carries.
    GetSystemLogBackend().write(static_cast<int>(priority),
                                ReplaceControlCharacters(text, LineEnds::replaced).c_str());
    return m_status;
}

DWORD EventLogger_t::ReportInformation(const utf_string& text) {
    return ReportEvent(text, information, 0, 3);
}

DWORD EventLogger_t::ReportWarning(const utf_string& text) {
    return ReportEvent(text, warning, 0, 2);
}

DWORD EventLogger_t::ReportError(const utf_string& text) {
    return ReportEvent(text, error, 0, 1);
}

}  // namespace ywCore
