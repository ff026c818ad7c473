#pragma once
// What the configuration utilities need of certificate management, which is
// built above this library: one certificate with its private key, the folder
// of a certificate store, and the RSA crypto provider of secure strings. The
// certificate library installs the services at start-up.
#include <memory>

#include "core/base/types.h"
#include "core/security/securestring.h"

namespace ywAsyncRpcCommon {

// A certificate with its private key.
class ISecureStringCertificate {
public:
    virtual ~ISecureStringCertificate() = default;
    virtual utf_string GetSubject() const = 0;
    // Writes the certificate and its private key to the file in PEM form (the
    // key encrypted with the password unless it is empty); 0 or an error code.
    virtual DWORD exportToPEMFile(const utf_string& file, const utf_string& password) const = 0;
};

class ICertificateServices {
public:
    virtual ~ICertificateServices() = default;
    // The folder of the named store; unless readOnly, it is created when
    // missing.
    virtual utf_string StorePath(const utf_string& store, bool readOnly, DWORD locationFlags) = 0;
    // A provider that encrypts with the public RSA key of the PEM file's
    // certificate and decrypts with its private key (opened with the
    // password). Throws when the file cannot be loaded.
    virtual std::shared_ptr<ywCore::ICryptoProvider> MakeRsaCryptoProvider(
        const utf_string& file, const utf_string& password) = 0;
};

// Installs the services (null uninstalls them); returns the previous ones.
std::shared_ptr<ICertificateServices> SetCertificateServices(
    std::shared_ptr<ICertificateServices> services);
// The installed services; throws w32_exception (38) when none are.
std::shared_ptr<ICertificateServices> GetCertificateServices();
// Whether services are installed (the agent installs them; the plug-in
// programs have none).
bool HasCertificateServices();

}  // namespace ywAsyncRpcCommon
