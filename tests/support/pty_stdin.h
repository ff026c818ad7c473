#pragma once
// Standard input as a fresh pseudo-terminal with echo on, for tests of what a
// program does to the terminal while a secret is typed; and a stream buffer
// that records, for each character it serves, whether the terminal echoed at
// the moment it was read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace zvtest {

inline bool StdinEchoOn() {
    termios t{};
    return tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Serves a text one character at a time. Past its end it gives end of input,
// or throws when failAtEnd is set (a read that fails half-way).
class EchoRecordingBuf : public std::streambuf {
public:
    explicit EchoRecordingBuf(std::string text, bool failAtEnd = false)
        : m_text(std::move(text)), m_fail(failAtEnd) {}
    std::vector<std::pair<char, bool>> reads;

protected:
    int_type underflow() override {
        if (m_pos >= m_text.size()) {
            if (m_fail) throw std::runtime_error("read failed");
            return traits_type::eof();
        }
        m_current = m_text[m_pos++];
        reads.emplace_back(m_current, StdinEchoOn());
        setg(&m_current, &m_current, &m_current + 1);
        return traits_type::to_int_type(m_current);
    }

private:
    std::string m_text;
    bool m_fail;
    std::size_t m_pos = 0;
    char m_current = 0;
};

// A fixture whose standard input (the descriptor, not std::cin) is a
// pseudo-terminal with echo on for the length of each test.
class PtyStdinTest : public ::testing::Test {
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

    void TearDown() override {
        if (m_savedStdin >= 0) {
            dup2(m_savedStdin, STDIN_FILENO);
            close(m_savedStdin);
        }
        if (m_slave >= 0) close(m_slave);
        if (m_master >= 0) close(m_master);
    }

private:
    int m_master = -1;
    int m_slave = -1;
    int m_savedStdin = -1;
};

}  // namespace zvtest
