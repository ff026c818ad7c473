#pragma once
// Standard output (and input) of the process replaced while a test runs.
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/logging/logger.h"

namespace zvtest {

// Switches the console sink on and collects what is written to std::cout
// while the object lives.
class ConsoleCapture {
public:
    ConsoleCapture() : m_old(std::cout.rdbuf(m_text.rdbuf())) {
        ywCore::DebugConsole::instance()->SetEnabled(true);
    }
    ~ConsoleCapture() {
        std::cout.rdbuf(m_old);
        ywCore::DebugConsole::instance()->SetEnabled(false);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string Text() const { return m_text.str(); }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(m_text.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::ostringstream m_text;
    std::streambuf* m_old;
};

// Standard input reads the given text and standard output is collected while
// the object lives; the console sink is left as it is.
class ConsoleRedirect {
public:
    explicit ConsoleRedirect(const std::string& input) : m_in(input) {
        m_savedIn = std::cin.rdbuf(m_in.rdbuf());
        m_savedOut = std::cout.rdbuf(m_out.rdbuf());
    }
    ~ConsoleRedirect() {
        std::cin.rdbuf(m_savedIn);
        std::cout.rdbuf(m_savedOut);
        std::cin.clear();
    }
    ConsoleRedirect(const ConsoleRedirect&) = delete;
    ConsoleRedirect& operator=(const ConsoleRedirect&) = delete;

    std::string output() const { return m_out.str(); }

private:
    std::istringstream m_in;
    std::ostringstream m_out;
    std::streambuf* m_savedIn;
    std::streambuf* m_savedOut;
};

}  // namespace zvtest
