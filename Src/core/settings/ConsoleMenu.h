#pragma once
// Interactive console input: a wait for ENTER and a numbered menu of
// settings whose entries read, validate and store new values.
#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>
#include <cstddef>
#include <istream>
#include <ostream>
#include <vector>

#include "core/base/types.h"

namespace ywCore {

// Shows the prompt (when not null) and reads lines until an empty one, one
// starting with CR, LF, "q" or "Q", or the end of input.
void ConsoleWait(const utf_char* prompt);
void ConsoleWait(const utf_char* prompt, std::istream& in, std::ostream& out);

struct ConsoleMenuItem {
    using entered_signal_t = boost::signals2::signal<void(ConsoleMenuItem*, const utf_string&)>;
    using validator_t = boost::function<bool(utf_string)>;
    using selected_t = boost::function<void(ConsoleMenuItem*)>;

    ConsoleMenuItem();
    ConsoleMenuItem(const ConsoleMenuItem&) = delete;
    ConsoleMenuItem& operator=(const ConsoleMenuItem&) = delete;

    bool readsInput = true;  // choosing the entry reads a new value
    bool masked = false;     // shown as asterisks, typed without echo
    utf_string label = "<empty>";
    std::size_t labelWidth = 0;  // pad the label with blanks to this width
    ConsoleMenuItem* item;       // first argument of the entered signal
    utf_string* value;           // the text shown and replaced
    utf_string ownValue;         // storage when nothing else is bound
    entered_signal_t entered;    // raised after a value has been stored
    bool visible = true;
    validator_t validator;  // accepts or refuses a typed value
    selected_t selected;    // called last when the entry has been handled
};

class ConsoleMenu {
public:
    // Reads standard input and writes standard output.
    ConsoleMenu();
    // Reads and writes the given streams; echo is never touched for them.
    ConsoleMenu(std::istream& in, std::ostream& out);
    virtual ~ConsoleMenu() = default;

    // Items are not owned; the same item may be added twice.
    void AddItem(ConsoleMenuItem* item);
    std::vector<ConsoleMenuItem*> GetVisibleItems() const;
    // Writes the menu and the prompt; returns the number of items shown.
    int ShowMenu(const std::vector<ConsoleMenuItem*>& items);
    // Switches the echo of typed characters on the terminal of standard input.
    void SetEcho(bool on);
    // 1 when the user chose save, 0 for cancel or the end of input.
    virtual int Run();

protected:
    utf_string m_title;
    utf_string m_cancelText = "Cancel and Exit without Saving";
    utf_string m_saveText = "Save Changes and Exit";
    utf_string m_footer;
    utf_string m_prompt = "Choose an option>";
    utf_string m_savedMessage;
    std::vector<ConsoleMenuItem*> m_items;

private:
    class EchoOff;

    void EndLine();
    utf_string ReadValue(const ConsoleMenuItem& item);

    std::istream* m_in;
    std::ostream* m_out;
};

}  // namespace ywCore
