// The console dialogs fed hostile lines (escape sequences, NUL, CR line
// ends, blanks or signs around numbers, numbers past the int range, a 1 MB
// line) and cut off at every prompt: each cut must end the dialog as a
// cancel. Output is capped, so a dialog that spins at end of input fails the
// test instead of hanging it.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Agent.Service/CertPasswordDialog.h"
#include "Agent.Service/ConnectDialog.h"

namespace {

// An output that throws once a dialog has written far more than any menu.
class CappedBuf : public std::stringbuf {
protected:
    int_type overflow(int_type c) override {
        if (str().size() > (64u << 20)) throw std::runtime_error("dialog keeps writing");
        return std::stringbuf::overflow(c);
    }
};

const std::string kLong(1 << 20, 'x');

// Lines that visit every prompt of the connection dialog: entries, the proxy
// sub-dialog with its entries, and save (refused by the callback).
const std::vector<std::string> kConnectScript = {
    "\x1b[2J",
    std::string("2\0", 2),
    "+2",
    std::string("h\0\x1b]0;t\x07", 8) + kLong,
    " 1",
    "1 ",
    "99999999999",
    kLong,
    "5",
    kLong,
    "6",
    "1",
    "1",
    "2",
    "proxy\x1b[31m",
    "3",
    " 8080",
    "6",
    "7",
};

TEST(DialogInputEndTest, ConnectDialogCutAtAnyPromptCancels) {
    const ProvisionClientLib::IConnectInfo::OnOkFunc_t refuse =
        [](ProvisionClientLib::IConnectInfo&, utf_string& why) {
            why = "refused";
            return false;
        };
    for (const char* lineEnd : {"\n", "\r\n"}) {
        for (std::size_t cut = 0; cut <= kConnectScript.size(); ++cut) {
            for (const bool partialLast : {false, true}) {
                std::string input;
                for (std::size_t i = 0; i < cut; ++i) {
                    input += kConnectScript[i];
                    if (!(partialLast && i + 1 == cut)) input += lineEnd;
                }
                SCOPED_TRACE(std::string(lineEnd == std::string("\n") ? "LF" : "CRLF") + " cut " +
                             std::to_string(cut) + (partialLast ? " partial" : ""));
                std::istringstream in(input);
                CappedBuf buf;
                std::ostream out(&buf);
                out.exceptions(std::ios::badbit);
                ConnectDialogImpl dialog(0, in, out);
                bool saved = true;
                EXPECT_NO_THROW(
                    saved = dialog.GetConnectInfo("h", "443", "u", {}, true, "", "", "", refuse));
                EXPECT_FALSE(saved);
                EXPECT_FALSE(dialog.AskYesNo("trust?"));
            }
        }
    }
}

TEST(DialogInputEndTest, CertPasswordDialogCutAtAnyPromptGivesNoPassword) {
    const std::vector<std::string> script = {"\x1b[A", "-1", "1", std::string("p\0w", 3), "2"};
    for (std::size_t cut = 0; cut <= script.size(); ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        std::string input;
        for (std::size_t i = 0; i < cut; ++i) input += script[i] + "\n";
        std::istringstream in(input);
        CappedBuf buf;
        std::ostream out(&buf);
        out.exceptions(std::ios::badbit);
        CertPasswordDialogImpl dialog(0, in, out);
        utf_string password = "unset";
        EXPECT_NO_THROW(password = dialog.GetCertPassword(nullptr));
        EXPECT_EQ(password, cut == script.size() ? std::string("p\0w", 3) : std::string());
    }
}

}  // namespace
