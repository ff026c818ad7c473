#pragma once
// The agent's certificate store as after provisioning, for the REST callers
// that read it through the client-certificate cache: a store folder of its
// own beside the test program holding the hub's agent certificate with its
// key and the test CA, named by the certificate settings for device "A1".
// Removed, and the cache and settings dropped, when the object goes.
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>

#include "HubCertificates.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/host/directories.h"
#include "temp_folder.h"

namespace httpstest {

class AgentStore {
public:
    AgentStore() {
        using zvtesthub::HubCertificates;
        boost::filesystem::create_directories(Folder());
        zvtest::WriteFile((Folder() / "Yarrowen Server (A1).pem").string(),
                          HubCertificates::Pem(HubCertificates::Agent()) +
                              HubCertificates::Pem(HubCertificates::AgentKey()));
        zvtest::WriteFile((Folder() / "Yarrowen CA ().pem").string(),
                          HubCertificates::Pem(HubCertificates::Ca()));
        Drop();
        auto* settings = ywCertMgmt::CertificateAgentConfig::instance();
        settings->SetDeviceID("A1");
        settings->SetCertStore(Name());
    }
    ~AgentStore() {
        Drop();
        boost::system::error_code ec;
        boost::filesystem::remove_all(Folder(), ec);
    }
    AgentStore(const AgentStore&) = delete;
    AgentStore& operator=(const AgentStore&) = delete;

private:
    static void Drop() {
        ywCertMgmt::clientcertificatecache::destroy();
        ywCertMgmt::CertificateAgentConfig::destroy();
    }
    static std::string Name() { return "zvtest-store-" + std::to_string(::getpid()); }
    static boost::filesystem::path Folder() {
        return boost::filesystem::path(zv::directories::GetProgramDirectory()) / Name();
    }
};

}  // namespace httpstest
