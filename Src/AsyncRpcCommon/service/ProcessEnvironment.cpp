#include "AsyncRpcCommon/service/ProcessEnvironment.h"

#include <sys/stat.h>

#include <system_error>

#include "core/errors/BasicException.h"
#include "core/host/directories.h"

namespace ywAsyncRpcCommon {

namespace {

void SetVariable(const utf_string& name, const utf_string& value) {
    std::error_code ec;
    zv::SetEnvironmentVariable(name, value, ec);
    if (ec) throw zv::error_code_exception("Failed to set variable", ec);
}

void AppendSeparator(utf_string& path) {
    if (!path.empty() && path.back() != ':') path += ':';
}

}  // namespace

utf_string SetupProcessEnvironment() {
    utf_string path = zv::directories::GetProgramDirectory();
    AppendSeparator(path);
    path += zv::GetEnvironmentVariable("PATH");
    AppendSeparator(path);
    path += "/sbin:/usr/sbin";
    ::umask(027);
    SetVariable("PATH", path);
    SetVariable("zviagent_path", zv::directories::GetProgramPath());
    SetVariable(zv::directories::kAppDataEnvironmentVariable,
                zv::directories::GetAppDataDirectory());
    SetVariable("LC_ALL", "C");
    return SetupLogsEnvironment();
}

utf_string SetupLogsEnvironment() {
    const utf_string current = zv::GetEnvironmentVariable("zviagent_logs");
    if (!current.empty()) return current;
    const utf_string logs = zv::directories::GetLogsDirectory();
    SetVariable("zviagent_logs", logs);
    return logs;
}

}  // namespace ywAsyncRpcCommon
