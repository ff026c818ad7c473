#include "Agent.Service.Lib/base/CertificateAdapters.h"

#include "CertMgtX509/RsaCryptoProvider.h"
#include "certmgmt/CertSystemStore.h"

namespace {

class CertificateServices : public ywAsyncRpcCommon::ICertificateServices {
public:
    utf_string StorePath(const utf_string& store, bool readOnly, DWORD locationFlags) override {
        return ywCertMgmt::CertSystemStore::StorePath(store, readOnly, locationFlags);
    }
    std::shared_ptr<ywCore::ICryptoProvider> MakeRsaCryptoProvider(
        const utf_string& file, const utf_string& password) override {
        return std::make_shared<zvCertMgtX509::RsaCryptoProvider>(file, password);
    }
};

}  // namespace

void InstallCertificateServices() {
    ywAsyncRpcCommon::SetCertificateServices(std::make_shared<CertificateServices>());
}
