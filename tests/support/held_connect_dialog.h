#pragma once
// A connect dialog that is only ever held, never shown: every value is empty,
// the dialog is in active mode, and it refuses every question it is asked.
#include "Provision.Client.Lib/cmdline/ProvisionDialogs.h"

namespace zvtest {

class HeldConnectDialog : public ProvisionClientLib::IConnectDialog {
public:
    utf_string GetTarget() const override { return {}; }
    utf_string GetPort() const override { return {}; }
    utf_string GetUsername() const override { return {}; }
    utf_string GetPassword() const override { return {}; }
    utf_string GetPassivePort() const override { return {}; }
    utf_string GetPassivePassphrase() const override { return {}; }
    bool IsActive() const override { return true; }
    ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() const override { return {}; }
    bool GetConnectInfo(const utf_string&, const utf_string&, const utf_string&,
                        const ywAsyncRpcCommon::ProxyInfo_t&, bool, const utf_string&,
                        const utf_string&, const utf_string&, const OnOkFunc_t&) override {
        return false;
    }
    bool AskYesNo(const utf_string&) override { return false; }
};

}  // namespace zvtest
