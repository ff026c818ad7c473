// Terminal echo while a masked value is typed: off only for that read, and
// restored on every way out. Standard input is a pseudo-terminal here.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/settings/ConsoleMenu.h"
#include "pty_stdin.h"

namespace {

using ywCore::ConsoleMenu;
using ywCore::ConsoleMenuItem;

class ConsoleMenuEcho : public zvtest::PtyStdinTest {
protected:
    void SetUp() override {
        zvtest::PtyStdinTest::SetUp();
        if (HasFatalFailure()) return;
        m_oldOut = std::cout.rdbuf(m_out.rdbuf());
        m_oldIn = std::cin.rdbuf();
        m_oldExceptions = std::cin.exceptions();
    }
    void TearDown() override {
        std::cin.exceptions(m_oldExceptions);
        std::cin.clear();
        std::cin.rdbuf(m_oldIn);
        std::cout.rdbuf(m_oldOut);
        zvtest::PtyStdinTest::TearDown();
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
    std::streambuf* m_oldOut = nullptr;
    std::streambuf* m_oldIn = nullptr;
    std::ios::iostate m_oldExceptions{};
};

TEST_F(ConsoleMenuEcho, MaskedValueIsReadWithoutEchoAndEchoReturns) {
    zvtest::EchoRecordingBuf buf("2\nab\n1\nxy\n0\n", false);
    std::cin.rdbuf(&buf);
    Menu m;
    EXPECT_EQ(m.menu.Run(), 0);
    EXPECT_EQ(m.masked.ownValue, "ab");
    EXPECT_EQ(m.plain.ownValue, "xy");
    const std::vector<std::pair<char, bool>> expected = {
        {'2', true},  {'\n', true}, {'a', false}, {'b', false}, {'\n', false}, {'1', true},
        {'\n', true}, {'x', true},  {'y', true},  {'\n', true}, {'0', true},   {'\n', true}};
    EXPECT_EQ(buf.reads, expected);
    EXPECT_TRUE(zvtest::StdinEchoOn());
}

TEST_F(ConsoleMenuEcho, FailedReadOfMaskedValueRestoresEcho) {
    zvtest::EchoRecordingBuf buf("2\nab", true);
    std::cin.rdbuf(&buf);
    std::cin.exceptions(std::ios::badbit);
    Menu m;
    EXPECT_THROW(m.menu.Run(), std::runtime_error);
    ASSERT_FALSE(buf.reads.empty());
    EXPECT_FALSE(buf.reads.back().second);  // the echo was off while typing
    EXPECT_TRUE(zvtest::StdinEchoOn());
}

TEST_F(ConsoleMenuEcho, InjectedInputLeavesTheTerminalAlone) {
    zvtest::EchoRecordingBuf buf("1\nab\n0\n", false);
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
    EXPECT_FALSE(zvtest::StdinEchoOn());
    menu.SetEcho(true);
    EXPECT_TRUE(zvtest::StdinEchoOn());
}

}  // namespace
