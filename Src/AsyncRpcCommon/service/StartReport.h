#pragma once
// How the agent hears why a plug-in could not start. A plug-in that fails
// before its channel to the agent exists says why on its console and in its
// own log, which the agent does not read, and its console is /dev/null under
// a daemon. So the agent hands each plug-in the write end of a pipe as
// descriptor kStartReportFd, named by the variable kStartReportVariable; the
// plug-in writes its failure there, and the agent reads the pipe once the
// plug-in has ended and logs what it finds.
#include <cstddef>

#include "core/base/types.h"

namespace ywAsyncRpcCommon {

constexpr const char* kStartReportVariable = "zviagent_report_fd";
constexpr int kStartReportFd = 3;
// The most the agent takes from one plug-in's report.
constexpr std::size_t kStartReportMaxBytes = 4096;

// In the plug-in, first thing in main while it has one thread: takes the
// descriptor the variable names when it is a pipe, closes it at every exec
// (children of the plug-in never hold it), and removes the variable.
void AdoptStartReport() noexcept;

// In the plug-in: writes the text as one line (line ends become blanks, cut
// to kStartReportMaxBytes) to the adopted descriptor; nothing without one.
void ReportStartFailure(const utf_string& text) noexcept;

// In the agent: what is in the (non-blocking) read end, cut to
// kStartReportMaxBytes; empty when the plug-in wrote nothing.
utf_string ReadStartReport(int fd) noexcept;

// For tests: forgets the adopted descriptor.
void ResetStartReportForTests() noexcept;

}  // namespace ywAsyncRpcCommon
