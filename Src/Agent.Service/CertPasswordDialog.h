#pragma once
// The console dialog that asks the operator for the password of a
// certificate file when a certificate installation still has none.
#include <functional>
#include <istream>
#include <memory>
#include <ostream>

#include "Agent.Service/DialogBase.h"
#include "Provision.Client.Lib/ProvisionDialogs.h"
#include "core/base/types.h"
#include "core/settings/ConsoleMenu.h"

// The OK callback of the certificate-password dialog: given the dialog's
// values and a text to fill with a refusal, it accepts or refuses them. The
// dialog stores it and never calls it.
using CertPasswordOnOkFunc_t =
    std::function<bool(ProvisionClientLib::ICertPasswordInfo&, utf_string&)>;

class CertPasswordDialogBase
    : public ProvisionClientLib::IDialogBase<ProvisionClientLib::ICertPasswordInfo,
                                             CertPasswordOnOkFunc_t> {};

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
    utf_string GetCertPassword(OnOkFunc_t callback);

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
    utf_string GetCertPassword(CertPasswordOnOkFunc_t callback);

private:
    std::shared_ptr<CertPasswordDialogConsole> m_console;
    CertPasswordDialogBase* m_dialog;
};
