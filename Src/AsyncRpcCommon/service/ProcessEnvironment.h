#pragma once
// The process environment a program sets for itself and its children at
// start-up: search path, file-creation mask, where the program, its data and
// its logs are, and the locale of child programs.
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

// "PATH" = program directory : old "PATH" : "/sbin:/usr/sbin"; umask 027;
// "zviagent_path", "zviagent_appdata", "LC_ALL" = "C"; then
// SetupLogsEnvironment. Returns "zviagent_logs". A variable that cannot be
// set throws zv::error_code_exception ("Failed to set variable").
utf_string SetupProcessEnvironment();
// "zviagent_logs" as it stands, or set first to the logs directory when it
// is missing or empty.
utf_string SetupLogsEnvironment();

}  // namespace ywAsyncRpcCommon
