#pragma once
// What the agent checks before it starts, and the texts of its failures: each
// names the operation, the path and the reason, so that an operator sees
// from one line what to fix.
#include <vector>

#include "core/base/types.h"

// "cannot <operation> [<path>]: <the system's text for the error>", with
// " (the agent runs as root)" for a permission error of a process that does
// not.
utf_string StartupFailureText(const utf_string& operation, const utf_string& path, int error);

// The service starts only from a configuration it can read: the file must
// exist, be readable and hold a "configuration" document. Throws
// w32_exception "cannot read configuration [<path>]: <reason>" (the reason:
// the system's text, "the file is empty", "line <n>: <what>" for a text
// that is no XML, or what the root element is) with the errno, or 22 for a
// file whose content is wrong.
void CheckServiceConfiguration(const utf_string& path);

// A service without a console runs to reach its server: with no server to
// provision against or connect to (no connection target), outside the
// server-initiated mode (where the server calls the agent and waiting is
// the service's work) and the updater's mode, it would only wait and log
// its failures.
// Throws w32_exception "the agent is not provisioned: run cd <folder> &&
// ./zviagent -provision ..., then start it again" with 107 (ENOTCONN). A
// configuration it cannot read is CheckServiceConfiguration's to report.
void CheckServiceHasServer(const utf_string& path, const utf_string& programDirectory);

// The service writes its logs and its plug-ins' sockets in these folders: a
// start where it could not (another user's folder, a read-only file system)
// would run without a log and without plug-ins. Throws w32_exception
// "cannot write in [<folder>]: <reason>" with the errno for the first one.
void CheckServiceFolders(const std::vector<utf_string>& folders);
