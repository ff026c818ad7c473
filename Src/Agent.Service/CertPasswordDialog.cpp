#include "Agent.Service/CertPasswordDialog.h"

#include <utility>

CertPasswordDialogConsole::CertPasswordDialogConsole() {
    AddPasswordItem();
}

CertPasswordDialogConsole::CertPasswordDialogConsole(std::istream& in, std::ostream& out)
    : ywCore::ConsoleMenu(in, out) {
    AddPasswordItem();
}

void CertPasswordDialogConsole::AddPasswordItem() {
    m_passwordItem.readsInput = true;
    m_passwordItem.masked = true;
    m_passwordItem.label = "Certificate password";
    m_passwordItem.labelWidth = 0;
    m_passwordItem.value = &password;
    AddItem(&m_passwordItem);
}

utf_string CertPasswordDialogConsole::GetPassword() const {
    return password;
}

int CertPasswordDialogConsole::Show(OnOkFunc_t callback) {
    onOk = std::move(callback);
    return ywCore::ConsoleMenu::Run();
}

utf_string CertPasswordDialogConsole::GetCertPassword(const OnOkFunc_t& callback) {
    if (Show(callback) == 1) return password;
    password.clear();
    return password;
}

CertPasswordDialogImpl::CertPasswordDialogImpl(int /*menuNumber*/)
    : m_console(std::make_shared<CertPasswordDialogConsole>()), m_dialog(m_console.get()) {}

CertPasswordDialogImpl::CertPasswordDialogImpl(int /*menuNumber*/, std::istream& in,
                                               std::ostream& out)
    : m_console(std::make_shared<CertPasswordDialogConsole>(in, out)), m_dialog(m_console.get()) {}

utf_string CertPasswordDialogImpl::GetPassword() const {
    return m_dialog->GetPassword();
}

utf_string CertPasswordDialogImpl::GetCertPassword(const OnOkFunc_t& callback) {
    return m_console->GetCertPassword(callback);
}
