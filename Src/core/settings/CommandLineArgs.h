#pragma once
// The argument map of a program: name=value arguments and flags by name
// (names compared without regard to case), the arguments that could not be
// read, and the program path.
#include <cstdint>
#include <locale>
#include <map>
#include <vector>

#include "core/base/types.h"

namespace ywCore {

// Replaces every character of [first, last) by its lower-case form under the
// locale's character classification.
void ToLowerRange(utf_string::iterator first, utf_string::iterator last, const std::locale& loc);
inline void ToLowerRange(utf_string& text, const std::locale& loc) {
    ToLowerRange(text.begin(), text.end(), loc);
}

// The text shown in place of a secret value wherever arguments are logged or
// echoed.
constexpr const utf_char* kCensoredValue = "*censored*";

// True when an argument (or INI key, property or JSON member) of this name
// holds a secret whose value must never be shown: the name contains
// "password", "pwd", "secret", "passphrase" or "credential", or one of its
// words is or ends in "key" or "token", in any letter case. Words are split
// at characters other than letters and digits and where a lower-case letter
// is followed by an upper-case one: key_hex, keyHex, privateKeyPem, monkey
// and accessToken are secret; keyhex, keyboard, hotkeys and tokenizer are
// not.
bool IsSecretArgumentName(const utf_string& name);

// An address as logs may show it: the password of its user-info replaced by
// kCensoredValue. The user-info ends at the last '@', since a password
// written into an address may hold '@', '/' or ':' unencoded; the user name,
// host, port and path stay readable.
utf_string ShowableUri(const utf_string& uri);

// The value as it may be shown: kCensoredValue for a secret name, and for
// any other an address ("scheme://") without the password of its user-info.
utf_string ShowableArgumentValue(const utf_string& name, const utf_string& value);

// Splits a command-line text into arguments: spaces separate, double quotes
// (with backslash escapes) and single quotes (without) group, a backslash
// outside quotes takes the next character literally. A text that ends inside
// quotes or with a lone backslash sets error to the unfinished argument (or,
// when that is empty, to its raw text), and the split stops there.
std::vector<utf_string> SplitCommandLine(const utf_string& text, utf_string& error);

class CommandLineArgs {
public:
    struct ArgValue_t {
        utf_string value;
        bool used = false;
        // Set by Parse where the stored name alone would not hide the entry:
        // the value came under a secret name as typed (keyHex is stored as
        // keyhex) or from an argument a failed split left unfinished; the
        // name is a flag made from such an argument. Set leaves both as
        // they are.
        bool censorValue = false;
        bool censorName = false;
    };

    // Case-insensitive order of names: zv::string::lessiPred (tolower of the
    // "C" locale, compared as signed 8-bit characters up to the terminating
    // NUL).
    struct NameLess {
        bool operator()(const utf_string& a, const utf_string& b) const noexcept;
    };

    using ArgMap_t = std::map<utf_string, ArgValue_t, NameLess>;
    using iterator = ArgMap_t::iterator;
    using const_iterator = ArgMap_t::const_iterator;
    using UnparsedList_t = std::vector<utf_string>;

    CommandLineArgs() = default;
    CommandLineArgs(int argc, const utf_char* const* argv);
    CommandLineArgs(const CommandLineArgs&) = default;
    CommandLineArgs& operator=(const CommandLineArgs&) = default;
    virtual ~CommandLineArgs() = default;

    // Replaces the whole content from an argument vector whose first element
    // is the program path. True when at least one argument was stored. A
    // count of 0 changes nothing.
    virtual bool Parse(int argc, const utf_char* const* argv);

    // Parses a list of arguments; without the program path at its front the
    // running program's path is put there. An empty list changes nothing.
    bool ParseArguments(const std::vector<utf_string>& args, bool startsWithProgramPath);
    // Splits the text and parses the result as ParseArguments does.
    bool ParseCommandLine(const utf_string& commandLine, bool startsWithProgramPath);
    bool ParseCommandLine(const utf_char* commandLine, bool startsWithProgramPath);

    // Look-ups ignore case. Find neither lower-cases nor marks the entry used;
    // Has and the getters mark the entry they find as used.
    const_iterator Find(const utf_string& name) const;
    iterator Find(const utf_string& name);
    bool Has(utf_string name);
    // Inserts under the name as given, or replaces only the value of an
    // existing entry of that name (in any letter case).
    void Set(const utf_string& name, const utf_char* value);
    // Drops the entry of that name (in any letter case); false when none.
    bool Remove(const utf_string& name) { return m_args.erase(name) != 0; }
    utf_string GetString(utf_string name);
    utf_string GetStringOrDefault(utf_string name, const utf_string& defaultValue);
    bool GetBool(utf_string name, bool defaultValue);
    // Throw boost::bad_lexical_cast for a malformed value.
    std::int64_t GetLong(utf_string name, std::int64_t defaultValue);
    double GetDouble(utf_string name, double defaultValue);

    const ArgMap_t& GetArguments() const noexcept { return m_args; }
    const UnparsedList_t& GetUnparsedArguments() const noexcept { return m_unparsed; }
    // The unparsed arguments as they may be shown: kCensoredValue for one
    // that followed a secret flag or that a failed split left unfinished.
    UnparsedList_t GetShowableUnparsedArguments() const;
    const utf_string& GetProgramPath() const noexcept { return m_programPath; }
    const_iterator begin() const noexcept { return m_args.begin(); }
    const_iterator end() const noexcept { return m_args.end(); }
    iterator begin() noexcept { return m_args.begin(); }
    iterator end() noexcept { return m_args.end(); }

private:
    // Lower-cases the name and returns the entry, marked used, or null.
    ArgValue_t* Lookup(utf_string& name);

    UnparsedList_t m_unparsed;
    std::vector<bool> m_unparsedCensored;  // one per unparsed argument
    ArgMap_t m_args;
    utf_string m_programPath;
    // True only while ParseCommandLine hands Parse a list whose last argument
    // a failed split left unfinished.
    bool m_lastArgumentUnfinished = false;
};

// The entry's name and value as they may be shown in console and log lines.
utf_string ShowableArgumentName(const CommandLineArgs::ArgMap_t::value_type& entry);
utf_string ShowableArgumentValue(const CommandLineArgs::ArgMap_t::value_type& entry);

}  // namespace ywCore
