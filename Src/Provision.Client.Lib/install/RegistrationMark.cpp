#include "Provision.Client.Lib/install/RegistrationMark.h"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <fstream>
#include <string>

#include "core/host/ReplaceFile.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

namespace {

utf_string MarkPath(const utf_string& agentFolder) {
    return (boost::filesystem::path(agentFolder) / kRegistrationMarkName).string();
}

}  // namespace

void RecordRegistration(const utf_string& agentFolder) {
    utf_string error;
    const DWORD rc = ywCore::ReplaceFileContent(MarkPath(agentFolder),
                                                std::to_string(::getpid()) + "\n", 0644, error);
    if (rc != 0) {
        YW_LOG_WARN << "cannot record the registration in [" << MarkPath(agentFolder)
                    << "]: " << error << ", errno [" << rc << "]";
    }
}

zv::pid_t RegisteredProcess(const utf_string& agentFolder) {
    std::ifstream in(MarkPath(agentFolder));
    long long pid = 0;
    if (!(in >> pid) || pid <= 0 || pid > 0x7fffffffLL) return 0;
    return static_cast<zv::pid_t>(pid);
}

bool ClearRegistration(const utf_string& agentFolder) {
    boost::system::error_code ec;
    boost::filesystem::remove(MarkPath(agentFolder), ec);
    return !ec;
}

}  // namespace ProvisionClientLib
