// The connection dialog over injected console input: the entries of each
// agent mode, the footer of a failed attempt, the OK callback's refusal, the
// proxy entry with its sub-dialog, and the yes/no question.
#include "Agent.Service/ConnectDialog.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "log_capture.h"

namespace {

using ywAsyncRpcCommon::ProxyInfo_t;

const ProvisionClientLib::IConnectInfo::OnOkFunc_t kAccept = [](ProvisionClientLib::IConnectInfo&,
                                                                utf_string&) { return true; };

struct Values {
    std::string target = "h";
    std::string port = "443";
    std::string username = "";
    ProxyInfo_t proxy;
    bool active = true;
    std::string passivePort = "";
    std::string secret = "";
    std::string lastError = "";
};

bool Ask(ConnectDialogImpl& dialog, const Values& v,
         const ProvisionClientLib::IConnectInfo::OnOkFunc_t& onOk = kAccept) {
    return dialog.GetConnectInfo(v.target, v.port, v.username, v.proxy, v.active, v.passivePort,
                                 v.secret, v.lastError, onOk);
}

TEST(ConnectDialogTest, AgentInitiatedMenuShowsServerEntriesUnderTheTitle) {
    std::istringstream in("0\n");
    std::ostringstream out;
    ConnectDialogImpl dialog(0, in, out);
    EXPECT_FALSE(Ask(dialog, Values{}));

    const std::string title = TaskExecuter::instance()->GetExecutionModeName() + " [" +
                              TaskExecuter::GetAgentVersion() + "] Settings, OpenSSL [" +
                              OpenSSL_version(OPENSSL_VERSION) + "]";
    EXPECT_EQ(out.str(), "\n" + title +
                             "\n   0. Cancel and Exit without Saving\n"
                             "   1. Agent Mode (1 - Agent Initiated, 0 - Server Initiated)  [1]\n"
                             "   2. Astrel Poller Hostname/IP  [h]\n"
                             "   3. Astrel Poller Port        [443]\n"
                             "   4. Astrel Username           [admin]\n"
                             "   5. Astrel Password           []\n"
                             "   6. Proxy Settings...         [mode=disabled]\n"
                             "   7. Save Changes and Exit\n"
                             "\nChoose an option>");
    // The user name shown as "admin" is the one returned.
    EXPECT_EQ(dialog.GetUsername(), "admin");
}

TEST(ConnectDialogTest, ServerInitiatedMenuShowsPassiveEntries) {
    std::istringstream in("0\n");
    std::ostringstream out;
    ConnectDialogImpl dialog(0, in, out);
    Values v;
    v.active = false;
    v.passivePort = "18000";
    v.secret = "abc";
    EXPECT_FALSE(Ask(dialog, v));
    EXPECT_NE(out.str().find("   1. Agent Mode (1 - Agent Initiated, 0 - Server Initiated)  [0]\n"
                             "   2. Passive Agent Port        [18000]\n"
                             "   3. Agent Shared Secret       [***]\n"
                             "   4. Proxy Settings...         [mode=disabled]\n"
                             "   5. Save Changes and Exit\n"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(out.str().find("Astrel Poller"), std::string::npos);
}

TEST(ConnectDialogTest, EntriesFollowTheOperatorsInput) {
    const struct {
        const char* name;
        const char* input;
        bool saved;
        bool active;
        const char* target;
        const char* password;
        const char* passivePort;
        const char* secret;
        const char* shown;  // text the dialog must have printed
    } cases[] = {
        {"switch to server-initiated at once", "1\n0\n2\n18000\n3\na b\"c\n5\n", true, false, "h",
         "", "18000", "a b\"c",
         "[0]\n   2. Passive Agent Port        []\n   3. Agent Shared Secret       []\n"},
        {"mode 2 is refused", "1\n2\n0\n", false, true, "h", "", "", "",
         "Enter Agent Mode (1 - Agent Initiated, 0 - Server Initiated)\nError: Invalid entry\n"},
        {"password typed as stars", "5\nsecret\n7\n", true, true, "h", "secret", "", "",
         "Enter Astrel Password\n******\n"},
        {"cancel keeps typed values", "2\nnewhost\n5\npw\n0\n", false, true, "newhost", "pw", "",
         "", "[newhost]"},
        {"end of input", "2\nnewhost\n", false, true, "newhost", "", "", "", "[newhost]"},
        {"not an entry", "9\n0\n", false, true, "h", "", "", "", "Invalid input: 9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.input);
        std::ostringstream out;
        ConnectDialogImpl dialog(0, in, out);
        EXPECT_EQ(Ask(dialog, Values{}), c.saved);
        EXPECT_EQ(dialog.IsActive(), c.active);
        EXPECT_EQ(dialog.GetTarget(), c.target);
        EXPECT_EQ(dialog.GetPassword(), c.password);
        EXPECT_EQ(dialog.GetPassivePort(), c.passivePort);
        EXPECT_EQ(dialog.GetPassivePassphrase(), c.secret);
        EXPECT_NE(out.str().find(c.shown), std::string::npos) << out.str();
        for (const char* typed : {"secret", "a b", "pw\n"}) {
            EXPECT_EQ(out.str().find(typed), std::string::npos) << typed;
        }
    }
}

TEST(ConnectDialogTest, RefusalBecomesTheFooterUntilAccepted) {
    std::istringstream in("7\n7\n");
    std::ostringstream out;
    ConnectDialogImpl dialog(0, in, out);
    std::vector<std::string> seenTargets;
    int calls = 0;
    const auto refuseOnce = [&](ProvisionClientLib::IConnectInfo& info, utf_string& refusal) {
        seenTargets.push_back(info.GetTarget());
        if (++calls == 1) {
            refusal = "Failed: bad password";
            return false;
        }
        return true;
    };
    Values v;
    v.lastError = "earlier failure";
    EXPECT_TRUE(Ask(dialog, v, refuseOnce));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seenTargets, (std::vector<std::string>{"h", "h"}));
    const std::string text = out.str();
    const std::size_t first = text.find(
        "   7. Save Changes and Exit\n\n"
        "ERROR on previous provisioning attempt: \n"
        "   earlier failure\n\nChoose an option>");
    const std::size_t second = text.find(
        "   7. Save Changes and Exit\n\n"
        "ERROR on previous provisioning attempt: \n"
        "   Failed: bad password\n\nChoose an option>");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
}

TEST(ConnectDialogTest, NextShowTakesTheCallersValuesButKeepsThePassword) {
    std::istringstream in("2\ntyped\n5\npw\n7\n0\n");
    std::ostringstream out;
    ConnectDialogImpl dialog(0, in, out);
    Values v;
    v.lastError = "old failure";
    EXPECT_TRUE(Ask(dialog, v));
    out.str("");
    v.target = "again";
    v.lastError = "";
    v.username = "operator";
    EXPECT_FALSE(Ask(dialog, v));

    EXPECT_EQ(dialog.GetTarget(), "again");
    EXPECT_EQ(dialog.GetUsername(), "operator");
    EXPECT_EQ(dialog.GetPassword(), "pw");
    EXPECT_NE(out.str().find("   5. Astrel Password           [**]\n"), std::string::npos);
    // No failure text this time: no footer.
    EXPECT_EQ(out.str().find("ERROR"), std::string::npos) << out.str();
}

TEST(ConnectDialogTest, ProxyEntryOpensTheProxyDialog) {
    ProxyInfo_t given;
    given.SetMode(ProxyInfo_t::user_provided);
    given.setUri("https://old:1");
    given.SetCredential(std::make_shared<ywCore::credential>("corp\\x", "p"));
    const struct {
        const char* name;
        ProxyInfo_t proxy;
        const char* input;
        std::string uri;
        const char* printed;  // the "Proxy: " line and the summary shown after it
    } cases[] = {
        {"save a user-provided proxy", ProxyInfo_t(), "6\n1\n1\n2\nh\n3\n8080\n4\nu\n6\n0\n",
         "https://h:8080",
         "Choose an option>Proxy: Use Proxy flag [1], hostname [https://h:8080], mode [3], "
         "username [u]\n\n"},
        {"summary of the saved proxy", ProxyInfo_t(), "6\n1\n1\n2\nh\n3\n8080\n4\nu\n6\n0\n",
         "https://h:8080",
         "   6. Proxy Settings...         [mode=user_provided, hostname=https://h:8080, "
         "username=u]\n"},
        {"cancelled proxy dialog", given, "6\n2\nnew\n0\n0\n", "https://old:1",
         "Proxy: Use Proxy flag [1], hostname [https://old:1], mode [3], domain [corp], "
         "username [x]\n"},
        {"summary with domain", given, "0\n", "https://old:1",
         "[mode=user_provided, hostname=https://old:1, domain=corp, username=x]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.input);
        std::ostringstream out;
        ConnectDialogImpl dialog(0, in, out);
        Values v;
        v.proxy = c.proxy;
        EXPECT_FALSE(Ask(dialog, v));
        EXPECT_EQ(dialog.GetProxyInfo().GetUri(), c.uri);
        EXPECT_NE(out.str().find(c.printed), std::string::npos) << out.str();
    }
}

TEST(ConnectDialogTest, AskYesNoHasItsOwnWordList) {
    const struct {
        const char* input;
        bool answer;
    } cases[] = {{"Y\n", true},  {"yes\n", true}, {"YES\n", true}, {"  yEs  \n", true},
                 {"n\n", false}, {"ok\n", false}, {"", false},     {"yess\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::istringstream in(c.input);
        std::ostringstream out;
        ConnectDialogImpl dialog(0, in, out);
        EXPECT_EQ(dialog.AskYesNo("Trust it?"), c.answer);
        EXPECT_EQ(out.str(), "Trust it? [yes/No] ");
    }
}

class ConnectDialogLogTest : public zvtest::FreshLogCaptureTest {
protected:
    // The dialog makes the task executer, whose queue thread logs as it
    // starts and wakes: it ends before the logger goes.
    void TearDown() override {
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
};

TEST_F(ConnectDialogLogTest, LogsTheSecretsLengthOnly) {
    std::istringstream in("3\nsecret\n5\n");
    std::ostringstream out;
    ConnectDialogImpl dialog(0, in, out);
    Values v;
    v.active = false;
    v.passivePort = "18000";
    v.secret = "ab";
    EXPECT_TRUE(Ask(dialog, v));
    EXPECT_TRUE(zvtest::AnyLogContains("passivePort [18000], passivePassphrase.length [2]"));
    EXPECT_TRUE(
        zvtest::AnyLogContains("returns [1], target [h], port [443], username [admin], "
                               "proxy uri [], PassivePort [18000], "
                               "PassivePassphrase.length [6]"));
    for (const auto& line : zvtest::LogTexts()) EXPECT_EQ(line.find("secret"), std::string::npos);
}

}  // namespace
