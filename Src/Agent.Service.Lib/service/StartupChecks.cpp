#include "Agent.Service.Lib/service/StartupChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <cerrno>
#include <cstring>

#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/errors/exceptions.h"
#include "core/host/InputFile.h"

namespace {

constexpr DWORD kBadContent = 22;

[[noreturn]] void Refuse(const utf_string& path, const utf_string& reason, DWORD code) {
    throw w32_exception("cannot read configuration [" + path + "]: " + reason, code);
}

// The system's text for the error, and what a permission error means here.
utf_string Reason(int error) {
    utf_string text = std::strerror(error);
    if ((error == EACCES || error == EPERM) && ::geteuid() != 0) {
        text += " (the agent runs as root)";
    }
    return text;
}

}  // namespace

utf_string StartupFailureText(const utf_string& operation, const utf_string& path, int error) {
    return "cannot " + operation + " [" + path + "]: " + Reason(error);
}

void CheckServiceConfiguration(const utf_string& path) {
    {
        ywCore::InputFile in(path);
        if (!in.is_open()) {
            const int error = errno;
            Refuse(path, Reason(error), static_cast<DWORD>(error));
        }
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && info.st_size == 0) {
        Refuse(path, "the file is empty", kBadContent);
    }
    ywAsyncRpcCommon::CMapXml document;
    utf_string error;
    if (!document.LoadXmlFile(path, error)) {
        Refuse(path, error.rfind("no element in [", 0) == 0 ? "the file holds no element" : error,
               kBadContent);
    }
    if (!boost::algorithm::iequals(document.GetRootName(), "configuration")) {
        Refuse(path, "the root element is <" + document.GetRootName() + ">, not <configuration>",
               kBadContent);
    }
}

void CheckServiceFolders(const std::vector<utf_string>& folders) {
    for (const utf_string& folder : folders) {
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            const int error = errno;
            throw w32_exception(StartupFailureText("write in", folder, error),
                                static_cast<DWORD>(error));
        }
    }
}
