#pragma once
// The console dialog that chooses whether provisioning goes through an HTTPS
// proxy, and which one with which credentials. The connection dialog opens
// it and takes its result as its own proxy settings.
#include <istream>
#include <memory>
#include <ostream>

#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "Provision.Client.Lib/cmdline/ProvisionDialogs.h"
#include "core/base/types.h"
#include "core/settings/ConsoleMenu.h"

class ProxySettingsDlgBase
    : public ProvisionClientLib::IDialogBase<ProvisionClientLib::IProxySettingsInfo> {
public:
    // Takes the access type from the settings' mode and the host and port
    // texts as given; user name and password only when the settings carry a
    // credential, else the last ones typed stay.
    virtual void Initialize(const ywAsyncRpcCommon::ProxyInfo_t& proxyInfo, const utf_string& host,
                            const utf_string& port) = 0;
};

// The menu: the access type, then host and port (user-provided proxy only)
// and user name and password (disabled or user-provided). "0" and "2" mean
// disabled, "1" and "3" user-provided.
class ProxySettingsDlgConsole : public ywCore::ConsoleMenu, public ProxySettingsDlgBase {
public:
    ProxySettingsDlgConsole();
    ProxySettingsDlgConsole(std::istream& in, std::ostream& out);
    ProxySettingsDlgConsole(const ProxySettingsDlgConsole&) = delete;
    ProxySettingsDlgConsole& operator=(const ProxySettingsDlgConsole&) = delete;

    int GetAccessType() const override;
    utf_string GetHostname() const override;
    utf_string GetPort() const override;
    utf_string GetUsername() const override;
    utf_string GetPassword() const override;
    int Show(OnOkFunc_t callback) override;
    void Initialize(const ywAsyncRpcCommon::ProxyInfo_t& proxyInfo, const utf_string& host,
                    const utf_string& port) override;
    // Shows the access type the members hold, with the entries it needs.
    int Run() override;

private:
    void AddItems();
    void OnAccessTypeEntered(const utf_string& text);
    void UpdateVisibility();

    int accessType = ywAsyncRpcCommon::ProxyInfo_t::use_default;
    utf_string hostname;
    utf_string port;
    utf_string username;
    utf_string password;
    ywCore::ConsoleMenuItem m_accessTypeItem;
    ywCore::ConsoleMenuItem m_hostnameItem;
    ywCore::ConsoleMenuItem m_portItem;
    ywCore::ConsoleMenuItem m_usernameItem;
    ywCore::ConsoleMenuItem m_passwordItem;
};

class ProxySettingsDialogImpl : public ProvisionClientLib::IProxySettingsDialog {
public:
    // Reads standard input and writes standard output.
    ProxySettingsDialogImpl();
    // Reads and writes the given streams.
    ProxySettingsDialogImpl(std::istream& in, std::ostream& out);

    int GetAccessType() const override;
    utf_string GetHostname() const override;
    utf_string GetPort() const override;
    utf_string GetUsername() const override;
    utf_string GetPassword() const override;
    ywAsyncRpcCommon::ProxyInfo_t GetProxySetttings(const ywAsyncRpcCommon::ProxyInfo_t& proxyInfo,
                                                    const OnOkFunc_t& onOk) override;

private:
    std::shared_ptr<ProxySettingsDlgConsole> m_console;
    ProxySettingsDlgBase* m_dialog;
};
