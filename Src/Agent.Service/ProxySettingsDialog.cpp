#include "Agent.Service/ProxySettingsDialog.h"

#include <regex>
#include <string>
#include <utility>

#include "core/logging/logsite.h"
#include "core/security/credential.h"
#include "core/settings/CommandLineArgs.h"

using ywAsyncRpcCommon::ProxyInfo_t;

ProxySettingsDlgConsole::ProxySettingsDlgConsole() {
    AddItems();
}

ProxySettingsDlgConsole::ProxySettingsDlgConsole(std::istream& in, std::ostream& out)
    : ywCore::ConsoleMenu(in, out) {
    AddItems();
}

void ProxySettingsDlgConsole::AddItems() {
    m_cancelText = "Cancel and Abandon New Proxy Settings";
    m_saveText = "Save New Proxy Settings and Return to Main Menu";

    m_accessTypeItem.label = "Access Type (0 - disabled, 1 - user_provided)";
    m_accessTypeItem.validator = [](const utf_string& text) {
        return text == "0" || text == "1" || text == "2" || text == "3";
    };
    m_accessTypeItem.entered.connect(
        [this](ywCore::ConsoleMenuItem*, const utf_string& text) { OnAccessTypeEntered(text); });
    AddItem(&m_accessTypeItem);

    const struct {
        ywCore::ConsoleMenuItem* item;
        const char* label;
        utf_string* value;
        bool masked;
    } bound[] = {
        {&m_hostnameItem, "IP Address/Hostname", &hostname, false},
        {&m_portItem, "Port", &port, false},
        {&m_usernameItem, "Username", &username, false},
        {&m_passwordItem, "Password", &password, true},
    };
    for (const auto& entry : bound) {
        entry.item->label = entry.label;
        entry.item->labelWidth = 21;
        entry.item->value = entry.value;
        entry.item->masked = entry.masked;
        AddItem(entry.item);
    }
}

void ProxySettingsDlgConsole::OnAccessTypeEntered(const utf_string& text) {
    const int n = std::stoi(text);
    accessType = (n == 0 || n == 1) ? n + 2 : n;
    UpdateVisibility();
}

void ProxySettingsDlgConsole::UpdateVisibility() {
    const bool userProvided = accessType == ProxyInfo_t::user_provided;
    m_hostnameItem.visible = userProvided;
    m_portItem.visible = userProvided;
    const bool credential = userProvided || accessType == ProxyInfo_t::disabled;
    m_usernameItem.visible = credential;
    m_passwordItem.visible = credential;
}

int ProxySettingsDlgConsole::Run() {
    m_accessTypeItem.ownValue = std::to_string(accessType);
    m_accessTypeItem.entered(&m_accessTypeItem, m_accessTypeItem.ownValue);
    UpdateVisibility();
    return ywCore::ConsoleMenu::Run();
}

int ProxySettingsDlgConsole::Show(OnOkFunc_t callback) {
    onOk = std::move(callback);
    return Run();
}

void ProxySettingsDlgConsole::Initialize(const ProxyInfo_t& proxyInfo, const utf_string& host,
                                         const utf_string& portText) {
    accessType = proxyInfo.GetMode();
    hostname = host;
    port = portText;
    if (const auto& credential = proxyInfo.GetCredential()) {
        username = credential->GetUser();
        password = credential->GetPassword();
    }
}

int ProxySettingsDlgConsole::GetAccessType() const {
    return accessType;
}

utf_string ProxySettingsDlgConsole::GetHostname() const {
    return hostname;
}

utf_string ProxySettingsDlgConsole::GetPort() const {
    return port;
}

utf_string ProxySettingsDlgConsole::GetUsername() const {
    return username;
}

utf_string ProxySettingsDlgConsole::GetPassword() const {
    return password;
}

ProxySettingsDialogImpl::ProxySettingsDialogImpl()
    : m_console(std::make_shared<ProxySettingsDlgConsole>()), m_dialog(m_console.get()) {}

ProxySettingsDialogImpl::ProxySettingsDialogImpl(std::istream& in, std::ostream& out)
    : m_console(std::make_shared<ProxySettingsDlgConsole>(in, out)), m_dialog(m_console.get()) {}

int ProxySettingsDialogImpl::GetAccessType() const {
    return m_dialog->GetAccessType();
}

utf_string ProxySettingsDialogImpl::GetHostname() const {
    return m_dialog->GetHostname();
}

utf_string ProxySettingsDialogImpl::GetPort() const {
    return m_dialog->GetPort();
}

utf_string ProxySettingsDialogImpl::GetUsername() const {
    return m_dialog->GetUsername();
}

utf_string ProxySettingsDialogImpl::GetPassword() const {
    return m_dialog->GetPassword();
}

ProxyInfo_t ProxySettingsDialogImpl::GetProxySetttings(const ProxyInfo_t& proxyInfo,
                                                       const OnOkFunc_t& onOk) {
    YW_LOG_INFO << "hostname:port [" << ywCore::ShowableUri(proxyInfo.GetUri()) << "]";
    static const std::regex hostAndPort("https://(.+):(\\d+)");
    std::smatch match;
    utf_string host;
    utf_string port;
    if (std::regex_match(proxyInfo.GetUri(), match, hostAndPort)) {
        host = match[1];
        port = match[2];
    }
    m_dialog->Initialize(proxyInfo, host, port);
    const bool saved = m_dialog->Show(onOk) == 1;
    YW_LOG_VERBOSE << "accessType[" << GetAccessType() << "], hostname["
                   << ywCore::ShowableUri(GetHostname()) << "], port[" << GetPort()
                   << "], proxyUsername[" << GetUsername() << "], rc[" << (saved ? 1 : 0) << "]";
    if (!saved) return proxyInfo;

    ProxyInfo_t result;
    result.SetMode(GetAccessType());
    if (GetAccessType() == ProxyInfo_t::user_provided) {
        if (!GetHostname().empty() && !GetPort().empty()) {
            result.setUri(GetHostname(), GetPort());
        } else {
            YW_LOG_ERROR << "proxy configuration : hostname or port is missing.";
        }
        if (!GetUsername().empty()) {
            result.SetCredential(
                std::make_shared<ywCore::credential>(GetUsername().c_str(), GetPassword().c_str()));
        }
    }
    return result;
}
