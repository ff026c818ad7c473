// The certificate-password dialog over injected console input: its menu,
// the masked entry, and what GetCertPassword answers after save, cancel and
// the end of input.
#include "Agent.Service/CertPasswordDialog.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace {

std::string Menu(const std::string& stars) {
    return "\n   0. Cancel and Exit without Saving\n"
           "   1. Certificate password  [" +
           stars +
           "]\n"
           "   2. Save Changes and Exit\n"
           "\nChoose an option>";
}

TEST(CertPasswordDialogTest, MenuShowsTheMaskedPasswordOneStarPerByte) {
    // "pä" is three bytes of UTF-8: three stars while typing and in the menu.
    std::istringstream in("1\np\xc3\xa4\n2\n");
    std::ostringstream out;
    CertPasswordDialogImpl dialog(3, in, out);

    EXPECT_EQ(dialog.GetCertPassword(nullptr), "p\xc3\xa4");
    EXPECT_EQ(out.str(), Menu("") + "Enter Certificate password\n***\n" + Menu("***"));
}

struct AnswerCase {
    const char* name;
    const char* input;
    const char* password;  // what GetCertPassword returns and GetPassword keeps
    const char* shown;     // a text the menu must have printed, or ""
};

const AnswerCase kAnswers[] = {
    {"save", "1\nsecret\n2\n", "secret", ""},
    {"second entry wins", "1\nfirst\n1\nsecond\n2\n", "second", "[*****]"},
    {"cancel", "1\nsecret\n0\n", "", "[******]"},
    {"end of input at the prompt", "1\nsecret\n", "", "[******]"},
    {"end of input at once", "", "", ""},
    {"end of input while typing", "1\nsecr", "", ""},
    {"enter at once empties", "1\nold\n1\n\n2\n", "", "[***]"},
    {"choice out of range", "3\n1\npw\n2\n", "pw", "Invalid input: 3\n"},
    {"negative choice", "-1\n1\npw\n2\n", "pw", "Invalid input: -1\n"},
    {"not a number", "x\n1\npw\n2\n", "pw", "Invalid input: x\n"},
    {"empty choice", "\n1\npw\n2\n", "pw", "Please select an option to continue.\n"},
};

TEST(CertPasswordDialogTest, AnswersFollowTheOperatorsChoices) {
    for (const AnswerCase& c : kAnswers) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.input);
        std::ostringstream out;
        CertPasswordDialogImpl dialog(0, in, out);

        EXPECT_EQ(dialog.GetCertPassword(nullptr), c.password);
        EXPECT_EQ(dialog.GetPassword(), c.password);
        EXPECT_NE(out.str().find(c.shown), std::string::npos) << out.str();
        // Typed text reaches the screen only as stars.
        for (const char* typed : {"secret", "first", "second", "secr"}) {
            EXPECT_EQ(out.str().find(typed), std::string::npos) << typed;
        }
    }
}

TEST(CertPasswordDialogTest, AskingAgainStartsFromTheKeptPassword) {
    // As a caller does after a wrong password: one input stream, three asks.
    std::istringstream in("1\nwrong\n2\n2\n1\n\n2\n");
    std::ostringstream out;
    ProvisionClientLib::CertPasswordDialog_ptr_t held;
    auto dialog = std::make_shared<CertPasswordDialogImpl>(1, in, out);
    held = dialog;

    EXPECT_EQ(dialog->GetCertPassword(nullptr), "wrong");
    out.str("");
    // Saved at once: the second show keeps what the first one stored.
    EXPECT_EQ(dialog->GetCertPassword(nullptr), "wrong");
    EXPECT_EQ(out.str(), Menu("*****"));
    // ENTER at once gives the empty answer that makes the caller give up.
    EXPECT_EQ(dialog->GetCertPassword(nullptr), "");
    EXPECT_EQ(held->GetPassword(), "");
}

TEST(CertPasswordDialogTest, CancelDropsAPasswordSavedBefore) {
    std::istringstream in("1\nkept\n2\n0\n");
    std::ostringstream out;
    CertPasswordDialogImpl dialog(0, in, out);

    EXPECT_EQ(dialog.GetCertPassword(nullptr), "kept");
    EXPECT_EQ(dialog.GetCertPassword(nullptr), "");
    EXPECT_EQ(dialog.GetPassword(), "");
}

TEST(CertPasswordDialogTest, ShowStoresTheCallbackWithoutCallingIt) {
    std::istringstream in("1\npw\n2\n1\nother\n0\n");
    std::ostringstream out;
    CertPasswordDialogConsole console(in, out);
    CertPasswordDialogBase& face = console;
    int calls = 0;
    auto counting = [&calls](std::shared_ptr<int> token) {
        return [&calls, token](ProvisionClientLib::ICertPasswordInfo&, utf_string&) {
            ++calls;
            return true;
        };
    };
    auto firstToken = std::make_shared<int>(0);
    EXPECT_FALSE(face.onOk);

    EXPECT_EQ(face.Show(counting(firstToken)), 1);
    EXPECT_TRUE(face.onOk);
    EXPECT_EQ(firstToken.use_count(), 2);
    EXPECT_EQ(face.GetPassword(), "pw");

    // The second show replaces the stored callback and releases the first.
    EXPECT_EQ(face.Show(counting(nullptr)), 0);
    EXPECT_EQ(firstToken.use_count(), 1);
    EXPECT_TRUE(face.onOk);
    EXPECT_EQ(calls, 0);
    // An accepted entry is stored at once; Show itself does not undo it on
    // cancel (GetCertPassword does).
    EXPECT_EQ(face.GetPassword(), "other");
}

}  // namespace
