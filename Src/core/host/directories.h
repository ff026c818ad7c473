#pragma once
// Where the running program lives and where its data goes, and the process
// environment. Only path texts are computed here; nothing is created.
#include <string>
#include <system_error>

#include "core/base/types.h"
#include "core/errors/BasicException.h"

namespace zv {

namespace directories {

// The agent hands its app-data directory to the programs it starts.
constexpr const char* kAppDataEnvironmentVariable = "zviagent_appdata";
constexpr const char* kPathEnvironmentVariable = "PATH";

class exception : public basic_exception<std::string> {
public:
    using basic_exception<std::string>::basic_exception;
};

// The absolute path of the running executable; read once per process.
utf_string GetProgramPath();
utf_string GetProgramDirectory();
// Throws zv::directories::exception when the program directory is empty.
utf_string GetProgramDataRoot();
utf_string GetDefaultAppDataDirectory();
// "zviagent_appdata" when set and not empty (ignored in the update service),
// else the default; fixed at the first call.
utf_string GetAppDataDirectory();
utf_string GetTempDirectory();
utf_string GetAgentLogsDirectory();
utf_string GetUpdateServiceLogsDirectory();
// The update-service log directory in the update service, else the agent's.
utf_string GetLogsDirectory();
// True when the program directory is named ".update.service" (any case).
bool IsUpdateService();

// A program that leaves the folder it was started in (so that its folder can
// be replaced or removed under it) still starts its children there: it
// records that folder, as an absolute path, before it changes directory.
// Called once, before threads start; a folder that cannot be read is
// recorded as gone.
void RecordStartingDirectory();
// The working directory for a child: the recorded starting folder while it
// is a folder this process may enter, "/" once it is not; `unrecorded` when
// nothing was recorded. The text stays valid until the next recording.
const utf_char* GetChildWorkingDirectory(const utf_char* unrecorded);
// Forgets the recorded folder; only tests call it.
void ResetStartingDirectoryForTesting();

// An absolute or relative path is returned when something exists there; a
// bare name is searched in PATH for an executable. Empty when not found.
utf_string FindExecutableInPath(const utf_string& name);

}  // namespace directories

// An unset variable and an empty one both read as the empty text.
utf_string GetEnvironmentVariable(const utf_string& name);
// True, with the value in `value`, when the variable is set and not empty;
// otherwise false and `value` untouched.
bool TryGetEnvironmentVariable(const utf_string& name, utf_string& value);
// An empty value removes the variable. Never throws: a failure shows in `ec`
// (errno in the system category), which is cleared first.
void SetEnvironmentVariable(const utf_string& name, const utf_string& value, std::error_code& ec);

}  // namespace zv
