#pragma once
// How the agent hears why a plug-in could not start. A plug-in that fails
// before its channel to the agent exists says why on its console and in its
// own log, which the agent does not read, and its console is /dev/null under
// a daemon. So the agent names a report file in the plug-in's environment
// (kStartReportVariable): one per start, in the agent's own socket folder,
// named after the start's device ID. The plug-in creates it only to say why
// it failed; the agent reads it once the plug-in has ended, logs what it
// finds and removes it. The plug-in inherits no descriptor for it.
#include <cstddef>

#include "core/base/types.h"

namespace ywAsyncRpcCommon {

constexpr const char* kStartReportVariable = "zviagent_report_file";
// The report files' names: this, then the device ID of the start.
constexpr const char* kStartReportPrefix = "Zorvik.report.";
// The most a plug-in writes, and the agent takes, of one report.
constexpr std::size_t kStartReportMaxBytes = 4096;

// The report file of the start with the device ID, in the folder.
utf_string StartReportPath(const utf_string& folder, const utf_string& deviceId);

// In the plug-in, first thing in main while it has one thread: keeps the
// path the variable names and removes the variable, so that children of the
// plug-in never write there.
void AdoptStartReport() noexcept;

// In the plug-in: writes the text as one line (line ends become blanks, cut
// to kStartReportMaxBytes with its line end) into a new file at the adopted
// path, created O_EXCL and O_NOFOLLOW with mode 0600. Nothing without an
// adopted path or when the file exists already (a report was made).
void ReportStartFailure(const utf_string& text) noexcept;

// In the agent: what the report file holds, cut to kStartReportMaxBytes,
// without its line end; empty without a file or for one that is not a
// regular file. Whatever is at the path is removed.
utf_string TakeStartReport(const utf_string& path) noexcept;

// In the agent, before it starts a plug-in: removes the report files that
// an earlier run left in the folder (its plug-ins' ends were never seen).
void RemoveStartReports(const utf_string& folder) noexcept;

// For tests: forgets the adopted path.
void ResetStartReportForTests() noexcept;

}  // namespace ywAsyncRpcCommon
