#pragma once
// The interactive dialogs a provisioning command may be given: the
// connection dialog and the certificate-password dialog. Their console forms
// live with the agent program; here they are only what the provisioner holds.
#include <functional>
#include <memory>

#include "core/base/types.h"

namespace ProvisionClientLib {

class ICertPasswordInfo {
public:
    // The OK callback a dialog is shown with: it gets the dialog's entries and
    // a text to fill with a refusal, and returns whether it accepts them.
    using OnOkFunc_t = std::function<bool(ICertPasswordInfo& info, utf_string& refusal)>;

    virtual ~ICertPasswordInfo() = default;
    virtual utf_string GetPassword() const = 0;
};

class ICertPasswordDialog : public ICertPasswordInfo {
public:
    // Shows the dialog with the callback (which may be empty) and returns the
    // password saved there; empty when the dialog was cancelled or input
    // ended.
    virtual utf_string GetCertPassword(const OnOkFunc_t& onOk) = 0;
};

// A dialog's face as its implementation sees it. Show stores the callback in
// onOk (the previous one is released) and runs the dialog: 1 when the
// operator saved, 0 when the operator cancelled or input ended.
template <class Info>
class IDialogBase : public Info {
public:
    using OnOkFunc_t = typename Info::OnOkFunc_t;

    virtual int Show(OnOkFunc_t callback) = 0;

    OnOkFunc_t onOk;
};

class IConnectInfo {
public:
    virtual ~IConnectInfo() = default;
};

class IConnectDialog : public IConnectInfo {};

using ConnectDialog_ptr_t = std::shared_ptr<IConnectDialog>;
using CertPasswordDialog_ptr_t = std::shared_ptr<ICertPasswordDialog>;

}  // namespace ProvisionClientLib
