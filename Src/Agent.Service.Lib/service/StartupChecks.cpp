#include "Agent.Service.Lib/service/StartupChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <cerrno>
#include <cstring>

#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/base/ExecutionMode.h"
#include "core/errors/exceptions.h"
#include "core/host/InputFile.h"
#include "core/text/BoolText.h"

namespace {

constexpr DWORD kBadContent = 22;
// ENOTCONN: nothing to connect to.
constexpr DWORD kNotProvisioned = 107;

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

void CheckServiceHasServer(const utf_string& path, const utf_string& programDirectory) {
    ywAsyncRpcCommon::CMapXml document;
    utf_string error;
    if (!document.LoadXmlFile(path, error)) return;
    ywAsyncRpcCommon::param_map_t executer;
    ywAsyncRpcCommon::ConfigUtility::ReadSection(document, "executer", executer);
    const auto text = [&executer](const char* key) {
        const auto found = executer.find(key);
        return found == executer.end() ? utf_string() : found->second;
    };
    // The updater's mode has its own work; the agent's and the
    // provisioning mode reach a server.
    if (ProvisionClientLib::ExecutionModeFromString(text("ExecutionMode")) ==
        ProvisionClientLib::kExecutionModeUpgrade) {
        return;
    }
    // Server-initiated: the server calls the agent, and waiting for it is
    // the service's work.
    if (ywCore::ParseBoolText(text("HttpServer"), false)) return;
    bool found = false;
    if (!ProvisionClientLib::ConnectionsList_t::ConfigTargets(document, "configuration", found,
                                                              true)
             .empty()) {
        return;
    }
    throw w32_exception("the agent is not provisioned: run cd " + programDirectory +
                            " && ./zviagent -provision -s target=<host> port=<port> "
                            "provisionCaThumbprint=<CA thumbprint>, then start it again",
                        kNotProvisioned);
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
