// The dialogs made for the console read standard input, and passwords and
// secrets are read while the terminal does not echo. Standard input is a
// pseudo-terminal here.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Agent.Service/CertPasswordDialog.h"
#include "Agent.Service/ConnectDialog.h"
#include "pty_stdin.h"

namespace {

// std::cin and std::cout go to the test's buffers until Restore.
class CertPasswordDialogEchoTest : public zvtest::PtyStdinTest {
protected:
    void Redirect(zvtest::EchoRecordingBuf& in) {
        m_oldIn = std::cin.rdbuf(&in);
        m_oldOut = std::cout.rdbuf(m_out.rdbuf());
    }

    // Gives std::cin and std::cout back; whether the terminal echoes again.
    bool Restore() {
        std::cin.clear();
        std::cin.rdbuf(m_oldIn);
        std::cout.rdbuf(m_oldOut);
        return zvtest::StdinEchoOn();
    }

    std::ostringstream m_out;

private:
    std::streambuf* m_oldIn = nullptr;
    std::streambuf* m_oldOut = nullptr;
};

TEST_F(CertPasswordDialogEchoTest, PasswordIsTypedWithoutEcho) {
    zvtest::EchoRecordingBuf in("1\npw\n2\n");
    Redirect(in);
    const utf_string answer = CertPasswordDialogImpl(0).GetCertPassword(nullptr);
    EXPECT_TRUE(Restore());

    EXPECT_EQ(answer, "pw");
    const std::vector<std::pair<char, bool>> expected = {{'1', true},  {'\n', true},  {'p', false},
                                                         {'w', false}, {'\n', false}, {'2', true},
                                                         {'\n', true}};
    EXPECT_EQ(in.reads, expected);
    EXPECT_NE(m_out.str().find("Enter Certificate password\n**\n"), std::string::npos)
        << m_out.str();
}

TEST_F(CertPasswordDialogEchoTest, ConnectionDialogSecretsAreTypedWithoutEcho) {
    // Shared secret "s", then the proxy dialog's password "p" (disabled
    // proxy: access type, user name, password), saved there and here.
    zvtest::EchoRecordingBuf in("3\ns\n4\n3\np\n4\n5\n");
    Redirect(in);
    ConnectDialogImpl dialog(0);
    const bool saved = dialog.GetConnectInfo(
        "h", "1", "u", ywAsyncRpcCommon::ProxyInfo_t(), false, "18000", "", "",
        [](ProvisionClientLib::IConnectInfo&, utf_string&) { return true; });
    EXPECT_TRUE(Restore());

    EXPECT_TRUE(saved);
    EXPECT_EQ(dialog.GetPassivePassphrase(), "s");
    const std::vector<std::pair<char, bool>> expected = {
        {'3', true},  {'\n', true}, {'s', false}, {'\n', false}, {'4', true},
        {'\n', true}, {'3', true},  {'\n', true}, {'p', false},  {'\n', false},
        {'4', true},  {'\n', true}, {'5', true},  {'\n', true}};
    EXPECT_EQ(in.reads, expected);
    EXPECT_NE(m_out.str().find("Enter Agent Shared Secret\n*\n"), std::string::npos) << m_out.str();
    EXPECT_NE(m_out.str().find("Enter Password\n*\n"), std::string::npos) << m_out.str();
}

}  // namespace
