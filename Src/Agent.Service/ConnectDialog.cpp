#include "Agent.Service/ConnectDialog.h"

#include <openssl/crypto.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <iostream>
#include <utility>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/logging/logsite.h"
#include "core/security/credential.h"
#include "core/settings/CommandLineArgs.h"

using ywAsyncRpcCommon::ProxyInfo_t;

ConnectionDlgConsole::ConnectionDlgConsole() : m_input(&std::cin), m_output(&std::cout) {
    AddItems();
}

ConnectionDlgConsole::ConnectionDlgConsole(std::istream& in, std::ostream& out)
    : ywCore::ConsoleMenu(in, out), m_input(&in), m_output(&out) {
    AddItems();
}

void ConnectionDlgConsole::AddItems() {
    m_modeItem.label = "Agent Mode (1 - Agent Initiated, 0 - Server Initiated)";
    m_modeItem.validator = [](const utf_string& text) { return text == "1" || text == "0"; };
    m_modeItem.entered.connect(
        [this](ywCore::ConsoleMenuItem*, const utf_string& text) { OnModeEntered(text); });
    AddItem(&m_modeItem);

    const struct {
        ywCore::ConsoleMenuItem* item;
        const char* label;
        utf_string* value;
        bool masked;
    } bound[] = {
        {&m_targetItem, "Astrel Poller Hostname/IP", &target, false},
        {&m_portItem, "Astrel Poller Port", &port, false},
        {&m_usernameItem, "Astrel Username", &username, false},
        {&m_passwordItem, "Astrel Password", &password, true},
        {&m_passivePortItem, "Passive Agent Port", &passivePort, false},
        {&m_passivePassphraseItem, "Agent Shared Secret", &passivePassphrase, true},
    };
    for (const auto& entry : bound) {
        entry.item->label = entry.label;
        entry.item->labelWidth = 24;
        entry.item->value = entry.value;
        entry.item->masked = entry.masked;
        AddItem(entry.item);
    }

    m_proxyItem.label = "Proxy Settings...";
    m_proxyItem.readsInput = false;
    m_proxyItem.labelWidth = 24;
    m_proxyItem.selected = [this](ywCore::ConsoleMenuItem*) { OnProxySelected(); };
    AddItem(&m_proxyItem);
}

void ConnectionDlgConsole::OnModeEntered(const utf_string& text) {
    isActive = text == "1";
    UpdateVisibility();
}

void ConnectionDlgConsole::UpdateVisibility() {
    for (ywCore::ConsoleMenuItem* item :
         {&m_targetItem, &m_portItem, &m_usernameItem, &m_passwordItem}) {
        item->visible = isActive;
    }
    m_passivePortItem.visible = !isActive;
    m_passivePassphraseItem.visible = !isActive;
}

void ConnectionDlgConsole::OnProxySelected() {
    // A show that skipped Initialize still gets a sub-dialog.
    if (!proxyDialog) proxyDialog = std::make_shared<ProxySettingsDialogImpl>(*m_input, *m_output);
    proxyInfo = proxyDialog->GetProxySetttings(proxyInfo, nullptr);
    *m_output << "Proxy: " << proxyInfo.ToString() << '\n' << std::flush;
    m_proxyItem.ownValue = FormatProxySummary();
    m_proxyItem.entered(&m_proxyItem, m_proxyItem.ownValue);
}

utf_string ConnectionDlgConsole::FormatProxySummary() const {
    utf_string summary = "mode=" + ProxyInfo_t::ModeToString(proxyInfo.GetMode());
    if (proxyInfo.GetMode() == ProxyInfo_t::user_provided) {
        summary += ", hostname=" + ywCore::ShowableUri(proxyInfo.GetUri());
    }
    if (const auto& credential = proxyInfo.GetCredential()) {
        const utf_string domain = credential->GetDomain();
        if (!domain.empty()) summary += ", domain=" + domain;
        summary += ", username=";
        summary += credential->GetUser();
    }
    return summary;
}

int ConnectionDlgConsole::Run() {
    m_modeItem.ownValue = isActive ? "1" : "0";
    m_modeItem.entered(&m_modeItem, m_modeItem.ownValue);
    m_proxyItem.ownValue = FormatProxySummary();
    m_proxyItem.entered(&m_proxyItem, m_proxyItem.ownValue);
    UpdateVisibility();
    m_footer.clear();
    if (!lastError.empty()) {
        m_footer = "ERROR on previous provisioning attempt: \n   " + lastError;
    }
    if (username.empty()) username = "admin";
    return ywCore::ConsoleMenu::Run();
}

int ConnectionDlgConsole::Show(OnOkFunc_t callback) {
    onOk = std::move(callback);
    for (;;) {
        const int result = Run();
        if (result != 1) return result;
        utf_string refusal;
        if (onOk(*this, refusal)) return 1;
        lastError = refusal;
    }
}

void ConnectionDlgConsole::Initialize(const utf_string& title, const utf_string& targetText,
                                      const utf_string& portText, const utf_string& user,
                                      const ProxyInfo_t& proxy, bool active,
                                      const utf_string& passivePortText,
                                      const utf_string& passivePassphraseText,
                                      const utf_string& lastErrorText) {
    proxyDialog = std::make_shared<ProxySettingsDialogImpl>(*m_input, *m_output);
    m_title = title;
    target = targetText;
    port = portText;
    username = user;
    proxyInfo = proxy;
    isActive = active;
    passivePort = passivePortText;
    passivePassphrase = passivePassphraseText;
    lastError = lastErrorText;
}

bool ConnectionDlgConsole::AskYesNo(const utf_string& question) {
    *m_output << question << " [yes/No] " << std::flush;
    // One line is the answer: an empty one is the default "No" and must not
    // wait for, or take, a "yes" typed later for something else.
    utf_string line;
    if (!std::getline(*m_input, line)) return false;
    boost::algorithm::trim(line);
    return boost::algorithm::iequals(line, "y") || boost::algorithm::iequals(line, "yes");
}

utf_string ConnectionDlgConsole::GetTarget() const {
    return target;
}

utf_string ConnectionDlgConsole::GetPort() const {
    return port;
}

utf_string ConnectionDlgConsole::GetUsername() const {
    return username;
}

utf_string ConnectionDlgConsole::GetPassword() const {
    return password;
}

utf_string ConnectionDlgConsole::GetPassivePort() const {
    return passivePort;
}

utf_string ConnectionDlgConsole::GetPassivePassphrase() const {
    return passivePassphrase;
}

bool ConnectionDlgConsole::IsActive() const {
    return isActive;
}

ProxyInfo_t ConnectionDlgConsole::GetProxyInfo() const {
    return proxyInfo;
}

ConnectDialogImpl::ConnectDialogImpl(int /*menuNumber*/)
    : m_console(std::make_shared<ConnectionDlgConsole>()), m_dialog(m_console.get()) {}

ConnectDialogImpl::ConnectDialogImpl(int /*menuNumber*/, std::istream& in, std::ostream& out)
    : m_console(std::make_shared<ConnectionDlgConsole>(in, out)), m_dialog(m_console.get()) {}

utf_string ConnectDialogImpl::GetTarget() const {
    return m_dialog->GetTarget();
}

utf_string ConnectDialogImpl::GetPort() const {
    return m_dialog->GetPort();
}

utf_string ConnectDialogImpl::GetUsername() const {
    return m_dialog->GetUsername();
}

utf_string ConnectDialogImpl::GetPassword() const {
    return m_dialog->GetPassword();
}

utf_string ConnectDialogImpl::GetPassivePort() const {
    return m_dialog->GetPassivePort();
}

utf_string ConnectDialogImpl::GetPassivePassphrase() const {
    return m_dialog->GetPassivePassphrase();
}

bool ConnectDialogImpl::IsActive() const {
    return m_dialog->IsActive();
}

ProxyInfo_t ConnectDialogImpl::GetProxyInfo() const {
    return m_dialog->GetProxyInfo();
}

bool ConnectDialogImpl::GetConnectInfo(const utf_string& target, const utf_string& port,
                                       const utf_string& username, const ProxyInfo_t& proxyInfo,
                                       bool isActive, const utf_string& passivePort,
                                       const utf_string& passivePassphrase,
                                       const utf_string& lastError, const OnOkFunc_t& onOk) {
    YW_LOG_INFO << "target [" << target << "], port [" << port << "], username [" << username
                << "], proxy uri [" << ywCore::ShowableUri(proxyInfo.GetUri()) << "]";
    YW_LOG_INFO << "passivePort [" << passivePort << "], passivePassphrase.length ["
                << passivePassphrase.size() << "]";
    TaskExecuter& executer = *TaskExecuter::instance();
    const utf_string title = executer.GetExecutionModeName() + " [" +
                             TaskExecuter::GetAgentVersion() + "]" + " Settings" + ", OpenSSL [" +
                             OpenSSL_version(OPENSSL_VERSION) + "]";
    m_dialog->Initialize(title, target, port, username, proxyInfo, isActive, passivePort,
                         passivePassphrase, lastError);
    const bool saved = m_dialog->Show(onOk) == 1;
    YW_LOG_INFO << "returns [" << (saved ? 1 : 0) << "], target [" << GetTarget() << "], port ["
                << GetPort() << "], username [" << GetUsername() << "], proxy uri ["
                << ywCore::ShowableUri(GetProxyInfo().GetUri()) << "], PassivePort ["
                << GetPassivePort() << "], PassivePassphrase.length ["
                << GetPassivePassphrase().size() << "]";
    return saved;
}

bool ConnectDialogImpl::AskYesNo(const utf_string& question) {
    return m_dialog->AskYesNo(question);
}
