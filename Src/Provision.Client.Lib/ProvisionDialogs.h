#pragma once
// The interactive dialogs a provisioning command may be given: the
// connection dialog and the certificate-password dialog. Their console forms
// live with the agent program; here they are only what the provisioner holds.
#include <memory>

#include "core/base/types.h"

namespace ProvisionClientLib {

class ICertPasswordInfo {
public:
    virtual ~ICertPasswordInfo() = default;
    virtual utf_string GetPassword() const = 0;
};

class ICertPasswordDialog : public ICertPasswordInfo {};

class IConnectInfo {
public:
    virtual ~IConnectInfo() = default;
};

class IConnectDialog : public IConnectInfo {};

using ConnectDialog_ptr_t = std::shared_ptr<IConnectDialog>;
using CertPasswordDialog_ptr_t = std::shared_ptr<ICertPasswordDialog>;

}  // namespace ProvisionClientLib
