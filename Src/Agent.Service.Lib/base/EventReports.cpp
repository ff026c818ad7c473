#include "Agent.Service.Lib/base/EventReports.h"

#include "core/logging/EventLogger.h"

namespace {

constexpr const utf_char* kEventSource = "Zorvik Agent";

}  // namespace

namespace AgentEventReports {

void ReportInfoEvent(const utf_string& text) {
    ywCore::EventLogger_t(kEventSource).ReportInformation(text);
}

void ReportWarningEvent(const utf_string& text) {
    ywCore::EventLogger_t(kEventSource).ReportWarning(text);
}

void ReportErrorEvent(const utf_string& text) {
    ywCore::EventLogger_t(kEventSource).ReportError(text);
}

}  // namespace AgentEventReports
