#pragma once
// The console dialog that asks the operator how the agent is to be
// provisioned: agent-initiated (server, port, user name and password) or
// server-initiated (the agent's own port and a shared secret), and through
// which proxy.
#include <istream>
#include <memory>
#include <ostream>

#include "Agent.Service/ProxySettingsDialog.h"
#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "Provision.Client.Lib/cmdline/ProvisionDialogs.h"
#include "core/base/types.h"
#include "core/settings/ConsoleMenu.h"

class ConnectionDlgBase : public ProvisionClientLib::IDialogBase<ProvisionClientLib::IConnectInfo> {
public:
    // Fills the dialog for one show and gives it a new proxy sub-dialog; the
    // password typed last stays.
    virtual void Initialize(const utf_string& title, const utf_string& target,
                            const utf_string& port, const utf_string& username,
                            const ywAsyncRpcCommon::ProxyInfo_t& proxyInfo, bool isActive,
                            const utf_string& passivePort, const utf_string& passivePassphrase,
                            const utf_string& lastError) = 0;
    // Writes the question with " [yes/No] " and reads one word: true only for
    // "y" or "yes" in any case; false for anything else and the end of input.
    virtual bool AskYesNo(const utf_string& question) = 0;
};

class ConnectionDlgConsole : public ywCore::ConsoleMenu, public ConnectionDlgBase {
public:
    ConnectionDlgConsole();
    ConnectionDlgConsole(std::istream& in, std::ostream& out);
    ConnectionDlgConsole(const ConnectionDlgConsole&) = delete;
    ConnectionDlgConsole& operator=(const ConnectionDlgConsole&) = delete;

    utf_string GetTarget() const override;
    utf_string GetPort() const override;
    utf_string GetUsername() const override;
    utf_string GetPassword() const override;
    utf_string GetPassivePort() const override;
    utf_string GetPassivePassphrase() const override;
    bool IsActive() const override;
    ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() const override;

    // Runs the menu until the operator cancels, input ends, or onOk accepts
    // a save; a refusal becomes the footer of the next showing.
    int Show(OnOkFunc_t callback) override;
    void Initialize(const utf_string& title, const utf_string& target, const utf_string& port,
                    const utf_string& username, const ywAsyncRpcCommon::ProxyInfo_t& proxyInfo,
                    bool isActive, const utf_string& passivePort,
                    const utf_string& passivePassphrase, const utf_string& lastError) override;
    bool AskYesNo(const utf_string& question) override;
    // Shows the mode, the proxy summary, the entries of the mode and the
    // failure text the members hold.
    int Run() override;

    // "mode=" and the proxy mode's name, the URI of a user-provided proxy,
    // the credential's domain and user name; never the password.
    utf_string FormatProxySummary() const;

private:
    void AddItems();
    void OnModeEntered(const utf_string& text);
    void OnProxySelected();
    void UpdateVisibility();

    utf_string target;
    utf_string port;
    utf_string username;
    utf_string password;
    utf_string lastError;
    utf_string passivePort;
    utf_string passivePassphrase;
    bool isActive = true;
    ywAsyncRpcCommon::ProxyInfo_t proxyInfo;
    std::shared_ptr<ProxySettingsDialogImpl> proxyDialog;
    ywCore::ConsoleMenuItem m_modeItem;
    ywCore::ConsoleMenuItem m_targetItem;
    ywCore::ConsoleMenuItem m_portItem;
    ywCore::ConsoleMenuItem m_usernameItem;
    ywCore::ConsoleMenuItem m_passwordItem;
    ywCore::ConsoleMenuItem m_passivePortItem;
    ywCore::ConsoleMenuItem m_passivePassphraseItem;
    ywCore::ConsoleMenuItem m_proxyItem;
    // The streams of the menu, which the question and the proxy sub-dialog
    // use too.
    std::istream* m_input;
    std::ostream* m_output;
};

class ConnectDialogImpl : public ProvisionClientLib::IConnectDialog {
public:
    // The menu number of the command that creates the dialog changes nothing
    // in it.
    explicit ConnectDialogImpl(int menuNumber);
    ConnectDialogImpl(int menuNumber, std::istream& in, std::ostream& out);

    utf_string GetTarget() const override;
    utf_string GetPort() const override;
    utf_string GetUsername() const override;
    utf_string GetPassword() const override;
    utf_string GetPassivePort() const override;
    utf_string GetPassivePassphrase() const override;
    bool IsActive() const override;
    ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() const override;

    // The menu is titled with the agent's execution mode, its version and
    // the OpenSSL library's version.
    bool GetConnectInfo(const utf_string& target, const utf_string& port,
                        const utf_string& username, const ywAsyncRpcCommon::ProxyInfo_t& proxyInfo,
                        bool isActive, const utf_string& passivePort,
                        const utf_string& passivePassphrase, const utf_string& lastError,
                        const OnOkFunc_t& onOk) override;
    bool AskYesNo(const utf_string& question) override;

private:
    std::shared_ptr<ConnectionDlgConsole> m_console;
    ConnectionDlgBase* m_dialog;
};
