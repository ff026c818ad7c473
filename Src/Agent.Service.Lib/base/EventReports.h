#pragma once
// System event log entries under the agent's source "Zorvik Agent". Free
// functions that construct nothing lasting, so that any part of the agent
// may report (also where no thread may exist yet, before a fork).
#include "core/base/types.h"

namespace AgentEventReports {

void ReportInfoEvent(const utf_string& text);
void ReportWarningEvent(const utf_string& text);
void ReportErrorEvent(const utf_string& text);

}  // namespace AgentEventReports
