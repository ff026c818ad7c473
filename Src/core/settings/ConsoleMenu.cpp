#include "core/settings/ConsoleMenu.h"

#include <termios.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "core/logging/logsite.h"

namespace ywCore {

void ConsoleWait(const utf_char* prompt) {
    ConsoleWait(prompt, std::cin, std::cout);
}

void ConsoleWait(const utf_char* prompt, std::istream& in, std::ostream& out) {
    for (;;) {
        YW_LOG_INFO << "waiting for input, prompt [" << (prompt ? prompt : "") << "]";
        if (prompt) out << prompt << '\n' << std::flush;
        utf_string line;
        const bool read = static_cast<bool>(std::getline(in, line));
        if (!read || in.eof() || line.empty() || line[0] == '\r' || line[0] == '\n' ||
            line[0] == 'q' || line[0] == 'Q') {
            break;
        }
    }
    YW_LOG_INFO << "returns";
}

ConsoleMenuItem::ConsoleMenuItem() : item(this), value(&ownValue) {}

// Switches the terminal echo off for its lifetime and restores the terminal's
// previous settings on every way out. Nothing is changed when the menu does
// not read the console or standard input is not a terminal.
class ConsoleMenu::EchoOff {
public:
    explicit EchoOff(ConsoleMenu& menu) : m_menu(menu) {
        m_active = m_menu.m_in == &std::cin && isatty(STDIN_FILENO) == 1 &&
                   tcgetattr(STDIN_FILENO, &m_saved) == 0;
        if (m_active) m_menu.SetEcho(false);
    }
    ~EchoOff() {
        if (m_active) tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    ConsoleMenu& m_menu;
    termios m_saved{};
    bool m_active = false;
};

ConsoleMenu::ConsoleMenu() : m_in(&std::cin), m_out(&std::cout) {}

ConsoleMenu::ConsoleMenu(std::istream& in, std::ostream& out) : m_in(&in), m_out(&out) {}

void ConsoleMenu::AddItem(ConsoleMenuItem* item) {
    m_items.push_back(item);
}

std::vector<ConsoleMenuItem*> ConsoleMenu::GetVisibleItems() const {
    std::vector<ConsoleMenuItem*> visible;
    for (ConsoleMenuItem* item : m_items) {
        if (item && item->visible) visible.push_back(item);
    }
    return visible;
}

void ConsoleMenu::EndLine() {
    *m_out << '\n' << std::flush;
}

int ConsoleMenu::ShowMenu(const std::vector<ConsoleMenuItem*>& items) {
    std::ostream& out = *m_out;
    if (items.empty()) {
        out << "Error: No menu was provided";
        EndLine();
        return 0;
    }
    if (!m_title.empty()) {
        EndLine();
        out << m_title;
    }
    EndLine();
    out << "   0. " << m_cancelText;
    EndLine();
    int number = 0;
    for (const ConsoleMenuItem* item : items) {
        ++number;
        utf_string labelColumn = item->label;
        if (item->labelWidth != 0 && labelColumn.size() < item->labelWidth) {
            labelColumn.append(item->labelWidth - labelColumn.size(), ' ');
        }
        labelColumn += ' ';
        const utf_string& value = *item->value;
        const utf_string shown = item->masked ? utf_string(value.size(), '*') : value;
        out << "   " << number << ". " << labelColumn << " [" << shown << "]";
        EndLine();
    }
    out << "   " << number + 1 << ". " << m_saveText;
    EndLine();
    if (!m_footer.empty()) {
        EndLine();
        out << m_footer;
        EndLine();
    }
    EndLine();
    out << m_prompt << std::flush;
    return number;
}

void ConsoleMenu::SetEcho(bool on) {
    termios attributes{};
    if (tcgetattr(STDIN_FILENO, &attributes) != 0) return;
    if (on) {
        attributes.c_lflag |= ECHO;
    } else {
        attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
}

utf_string ConsoleMenu::ReadValue(const ConsoleMenuItem& item) {
    utf_string value;
    if (!item.readsInput) return value;
    std::ostream& out = *m_out;
    {
        std::unique_ptr<EchoOff> echo;
        if (item.masked) echo = std::make_unique<EchoOff>(*this);
        char c = 0;
        while (m_in->get(c) && c != '\n') {
            value += c;
            if (item.masked) out << '*' << std::flush;
        }
    }
    if (item.masked) EndLine();
    return value;
}

int ConsoleMenu::Run() {
    std::istream& in = *m_in;
    std::ostream& out = *m_out;
    for (;;) {
        const std::vector<ConsoleMenuItem*> items = GetVisibleItems();
        const int count = ShowMenu(items);
        utf_string line;
        if (!std::getline(in, line) || in.eof()) return 0;
        if (line.empty()) {
            out << "Please select an option to continue.";
            EndLine();
            continue;
        }
        std::int32_t choice = 0;
        try {
            choice = boost::lexical_cast<std::int32_t>(line);
        } catch (const boost::bad_lexical_cast&) {
            out << "Invalid input: " << line;
            EndLine();
            continue;
        }
        if (choice == 0) return 0;
        if (choice == count + 1) {
            if (!m_savedMessage.empty()) {
                out << m_savedMessage;
                EndLine();
                EndLine();
            }
            return 1;
        }
        if (choice < 0 || choice > count + 1) {
            out << "Invalid input: " << line;
            EndLine();
            continue;
        }
        ConsoleMenuItem* item = items[static_cast<std::size_t>(choice - 1)];
        out << "Enter " << item->label;
        EndLine();
        const utf_string value = ReadValue(*item);
        try {
            if (item->validator && !item->validator(value)) {
                out << "Error: Invalid entry";
                EndLine();
                continue;
            }
            *item->value = value;
            item->entered(item->item, *item->value);
            if (item->selected) item->selected(item);
        } catch (const boost::bad_lexical_cast&) {
            out << "Invalid input: " << line;
            EndLine();
        }
    }
}

}  // namespace ywCore
