// Terminal echo while a masked value is typed: off only for that read, and
// restored on every way out. Standard input is a pseudo-terminal here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "core/settings/ConsoleMenu.h"

namespace {

using ywCore::ConsoleMenu;
using ywCore::ConsoleMenuItem;

bool EchoOn() {
    termios t{};
    return tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Serves a text one character at a time and records, for each character,
// whether the terminal of standard input echoed at the moment it was read.
// Throws when the text runs out and failAtEnd is set.
class RecordingBuf : public std::streambuf {
public:
    RecordingBuf(std::string text, bool failAtEnd) : m_text(std::move(text)), m_fail(failAtEnd) {}
    std::vector<std::pair<char, bool>> reads;

protected:
    int_type underflow() override {
        if (m_pos >= m_text.size()) {
            if (m_fail) throw std::runtime_error("read failed");
            return traits_type::eof();
        }
        m_current = m_text[m_pos++];
        reads.emplace_back(m_current, EchoOn());
        setg(&m_current, &m_current, &m_current + 1);
        return traits_type::to_int_type(m_current);
    }

private:
    std::string m_text;
    bool m_fail;
    std::size_t m_pos = 0;
    char m_current = 0;
};

class ConsoleMenuEcho : public ::testing::Test {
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
        m_oldOut = std::cout.rdbuf(m_out.rdbuf());
        m_oldIn = std::cin.rdbuf();
        m_oldExceptions = std::cin.exceptions();
    }
    void TearDown() override {
        std::cin.exceptions(m_oldExceptions);
        std::cin.clear();
        std::cin.rdbuf(m_oldIn);
        std::cout.rdbuf(m_oldOut);
        if (m_savedStdin >= 0) {
            dup2(m_savedStdin, STDIN_FILENO);
            close(m_savedStdin);
        }
        if (m_slave >= 0) close(m_slave);
        if (m_master >= 0) close(m_master);
    }

    // A menu on the console with a plain entry 1 and a masked entry 2.
    struct Menu {
        ConsoleMenu menu;
        ConsoleMenuItem plain, masked;
        Menu() {
            masked.masked = true;
            menu.AddItem(&plain);
            menu.AddItem(&masked);
        }
    };

    std::ostringstream m_out;

private:
    int m_master = -1, m_slave = -1, m_savedStdin = -1;
    std::streambuf* m_oldOut = nullptr;
    std::streambuf* m_oldIn = nullptr;
    std::ios::iostate m_oldExceptions{};
};

TEST_F(ConsoleMenuEcho, MaskedValueIsReadWithoutEchoAndEchoReturns) {
    RecordingBuf buf("2\nab\n1\nxy\n0\n", false);
    std::cin.rdbuf(&buf);
    Menu m;
    EXPECT_EQ(m.menu.Run(), 0);
    EXPECT_EQ(m.masked.ownValue, "ab");
    EXPECT_EQ(m.plain.ownValue, "xy");
    const std::vector<std::pair<char, bool>> expected = {
        {'2', true},  {'\n', true}, {'a', false}, {'b', false}, {'\n', false}, {'1', true},
        {'\n', true}, {'x', true},  {'y', true},  {'\n', true}, {'0', true},   {'\n', true}};
    EXPECT_EQ(buf.reads, expected);
    EXPECT_TRUE(EchoOn());
}

TEST_F(ConsoleMenuEcho, FailedReadOfMaskedValueRestoresEcho) {
    RecordingBuf buf("2\nab", true);
    std::cin.rdbuf(&buf);
    std::cin.exceptions(std::ios::badbit);
    Menu m;
    EXPECT_THROW(m.menu.Run(), std::runtime_error);
    ASSERT_FALSE(buf.reads.empty());
    EXPECT_FALSE(buf.reads.back().second);  // the echo was off while typing
    EXPECT_TRUE(EchoOn());
}

TEST_F(ConsoleMenuEcho, InjectedInputLeavesTheTerminalAlone) {
    RecordingBuf buf("1\nab\n0\n", false);
    std::istream in(&buf);
    std::ostringstream out;
    ConsoleMenu menu(in, out);
    ConsoleMenuItem masked;
    masked.masked = true;
    menu.AddItem(&masked);
    EXPECT_EQ(menu.Run(), 0);
    EXPECT_EQ(masked.ownValue, "ab");
    for (const auto& read : buf.reads) EXPECT_TRUE(read.second) << read.first;
    EXPECT_NE(out.str().find("Enter <empty>\n**\n"), std::string::npos);
}

TEST_F(ConsoleMenuEcho, SetEchoSwitchesTheTerminalFlag) {
    ConsoleMenu menu;
    menu.SetEcho(false);
    EXPECT_FALSE(EchoOn());
    menu.SetEcho(true);
    EXPECT_TRUE(EchoOn());
}

}  // namespace
