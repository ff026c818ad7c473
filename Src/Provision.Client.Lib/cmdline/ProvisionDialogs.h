#pragma once
// The interactive dialogs a provisioning command may be given: the
// connection dialog (with its proxy-settings sub-dialog) and the
// certificate-password dialog. Their console forms live with the agent
// program; here they are only what the provisioner holds.
#include <functional>
#include <memory>

#include "AsyncRpcCommon/config/ProxyInfo.h"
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

// The values of the connection dialog: where the server is and how to log
// on (agent-initiated), or the agent's own port and shared secret
// (server-initiated), and the proxy to go through.
class IConnectInfo {
public:
    // The OK callback of the connection dialog: it gets the entered values
    // and a text to fill with a refusal, and returns whether it accepts them.
    using OnOkFunc_t = std::function<bool(IConnectInfo& info, utf_string& refusal)>;

    virtual ~IConnectInfo() = default;
    virtual utf_string GetTarget() const = 0;
    virtual utf_string GetPort() const = 0;
    virtual utf_string GetUsername() const = 0;
    virtual utf_string GetPassword() const = 0;
    virtual utf_string GetPassivePort() const = 0;
    virtual utf_string GetPassivePassphrase() const = 0;
    // True: the agent connects to the server; false: the server calls the
    // agent.
    virtual bool IsActive() const = 0;
    virtual ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() const = 0;
};

class IConnectDialog : public IConnectInfo {
public:
    // Shows the dialog filled with these values, the failure text of the
    // previous attempt below it (empty for none). True when the operator
    // saved and onOk accepted; false after a cancel or the end of input.
    virtual bool GetConnectInfo(const utf_string& target, const utf_string& port,
                                const utf_string& username,
                                const ywAsyncRpcCommon::ProxyInfo_t& proxyInfo, bool isActive,
                                const utf_string& passivePort, const utf_string& passivePassphrase,
                                const utf_string& lastError, const OnOkFunc_t& onOk) = 0;
    // Asks the question; true only for the answer "y" or "yes" in any case.
    virtual bool AskYesNo(const utf_string& question) = 0;
};

// The values of the proxy-settings dialog. The access type is the proxy
// mode number of ywAsyncRpcCommon::ProxyInfo_t.
class IProxySettingsInfo {
public:
    // Stored by the dialog, never called.
    using OnOkFunc_t = std::function<bool(IProxySettingsInfo& info, utf_string& refusal)>;

    virtual ~IProxySettingsInfo() = default;
    virtual int GetAccessType() const = 0;
    virtual utf_string GetHostname() const = 0;
    virtual utf_string GetPort() const = 0;
    virtual utf_string GetUsername() const = 0;
    virtual utf_string GetPassword() const = 0;
};

class IProxySettingsDialog : public IProxySettingsInfo {
public:
    // Shows the dialog filled from the settings; the settings entered, or
    // the given ones unchanged when the operator cancelled or input ended.
    virtual ywAsyncRpcCommon::ProxyInfo_t GetProxySetttings(
        const ywAsyncRpcCommon::ProxyInfo_t& proxyInfo, const OnOkFunc_t& onOk) = 0;
};

using ConnectDialog_ptr_t = std::shared_ptr<IConnectDialog>;
using CertPasswordDialog_ptr_t = std::shared_ptr<ICertPasswordDialog>;

}  // namespace ProvisionClientLib
