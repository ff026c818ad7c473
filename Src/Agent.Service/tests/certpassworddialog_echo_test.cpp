// The dialog made for the console reads standard input, and the password is
// read while the terminal does not echo. Standard input is a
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

TEST(CertPasswordDialogEchoTest, PasswordIsTypedWithoutEcho) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    const int savedStdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
    termios t{};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &t), 0);
    t.c_lflag |= ECHO;
    ASSERT_EQ(tcsetattr(STDIN_FILENO, TCSANOW, &t), 0);

    RecordingBuf in("1\npw\n2\n");
    std::ostringstream out;
    std::streambuf* oldIn = std::cin.rdbuf(&in);
    std::streambuf* oldOut = std::cout.rdbuf(out.rdbuf());
    const utf_string answer = CertPasswordDialogImpl(0).GetCertPassword(nullptr);
    std::cin.clear();
    std::cin.rdbuf(oldIn);
    std::cout.rdbuf(oldOut);
    const bool echoAfter = EchoOn();
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    close(slave);
    close(master);

    EXPECT_EQ(answer, "pw");
    const std::vector<std::pair<char, bool>> expected = {{'1', true},  {'\n', true},  {'p', false},
                                                         {'w', false}, {'\n', false}, {'2', true},
                                                         {'\n', true}};
    EXPECT_EQ(in.reads, expected);
    EXPECT_TRUE(echoAfter);
    EXPECT_NE(out.str().find("Enter Certificate password\n**\n"), std::string::npos) << out.str();
}

}  // namespace
