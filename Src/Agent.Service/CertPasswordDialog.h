#pragma once
// The console dialog that asks the operator for the password of a
// certificate file when a certificate installation still has none.
#include <functional>
#include <istream>
#include <memory>
#include <ostream>

#include "Provision.Client.Lib/cmdline/ProvisionDialogs.h"
#include "core/base/types.h"
#include "core/settings/ConsoleMenu.h"

// The dialog stores its OK callback and never calls it.
class CertPasswordDialogBase
    : public ProvisionClientLib::IDialogBase<ProvisionClientLib::ICertPasswordInfo> {};

// A one-entry menu whose entry is bound to the password: typed without echo,
// shown as one "*" per byte.
class CertPasswordDialogConsole : public ywCore::ConsoleMenu, public CertPasswordDialogBase {
public:
    // Reads standard input and writes standard output.
    CertPasswordDialogConsole();
    // Reads and writes the given streams.
    CertPasswordDialogConsole(std::istream& in, std::ostream& out);
    CertPasswordDialogConsole(const CertPasswordDialogConsole&) = delete;
    CertPasswordDialogConsole& operator=(const CertPasswordDialogConsole&) = delete;

    utf_string GetPassword() const override;
    int Show(OnOkFunc_t callback) override;
    // Shows the menu; the saved password, or the empty text (which also
    // replaces the kept one) after a cancel or the end of input.
    utf_string GetCertPassword(const OnOkFunc_t& callback);

private:
    void AddPasswordItem();

    ywCore::ConsoleMenuItem m_passwordItem;
    utf_string password;
};

class CertPasswordDialogImpl : public ProvisionClientLib::ICertPasswordDialog {
public:
    // The menu number of the command that creates the dialog changes nothing
    // in it.
    explicit CertPasswordDialogImpl(int menuNumber);
    CertPasswordDialogImpl(int menuNumber, std::istream& in, std::ostream& out);

    utf_string GetPassword() const override;
    utf_string GetCertPassword(const OnOkFunc_t& callback) override;

private:
    std::shared_ptr<CertPasswordDialogConsole> m_console;
    CertPasswordDialogBase* m_dialog;
};
