// The dialogs made for the console read standard input, and passwords and
// secrets are read while the terminal does not echo. Standard input is a
// pseudo-terminal here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "Agent.Service/CertPasswordDialog.h"
#include "Agent.Service/ConnectDialog.h"

namespace {

bool EchoOn() {
    termios t{};
    return tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Serves a text one character at a time and records whether the terminal of
// standard input echoed when each character was read.
class RecordingBuf : public std::streambuf {
public:
    explicit RecordingBuf(std::string text) : m_text(std::move(text)) {}
    std::vector<std::pair<char, bool>> reads;

protected:
    int_type underflow() override {
        if (m_pos >= m_text.size()) return traits_type::eof();
        m_current = m_text[m_pos++];
        reads.emplace_back(m_current, EchoOn());
        setg(&m_current, &m_current, &m_current + 1);
        return traits_type::to_int_type(m_current);
    }

private:
    std::string m_text;
    std::size_t m_pos = 0;
    char m_current = 0;
};

// Standard input is a fresh pseudo-terminal with echo on, and std::cin and
// std::cout go to the test's buffers until Restore.
class CertPasswordDialogEchoTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(m_master, 0);
        ASSERT_EQ(grantpt(m_master), 0);
        ASSERT_EQ(unlockpt(m_master), 0);
        m_slave = open(ptsname(m_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(m_slave, 0);
        m_savedStdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(m_savedStdin, 0);
        ASSERT_EQ(dup2(m_slave, STDIN_FILENO), STDIN_FILENO);
        termios t{};
        ASSERT_EQ(tcgetattr(STDIN_FILENO, &t), 0);
        t.c_lflag |= ECHO;
        ASSERT_EQ(tcsetattr(STDIN_FILENO, TCSANOW, &t), 0);
    }

    void Redirect(RecordingBuf& in) {
        m_oldIn = std::cin.rdbuf(&in);
        m_oldOut = std::cout.rdbuf(m_out.rdbuf());
    }

    // Gives std::cin and std::cout back; whether the terminal echoes again.
    bool Restore() {
        std::cin.clear();
        std::cin.rdbuf(m_oldIn);
        std::cout.rdbuf(m_oldOut);
        return EchoOn();
    }

    void TearDown() override {
        if (m_savedStdin >= 0) {
            dup2(m_savedStdin, STDIN_FILENO);
            close(m_savedStdin);
        }
        if (m_slave >= 0) close(m_slave);
        if (m_master >= 0) close(m_master);
    }

    std::ostringstream m_out;

private:
    int m_master = -1;
    int m_slave = -1;
    int m_savedStdin = -1;
    std::streambuf* m_oldIn = nullptr;
    std::streambuf* m_oldOut = nullptr;
};

TEST_F(CertPasswordDialogEchoTest, PasswordIsTypedWithoutEcho) {
    RecordingBuf in("1\npw\n2\n");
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
    RecordingBuf in("3\ns\n4\n3\np\n4\n5\n");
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
