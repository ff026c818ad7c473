#include "core/settings/CommandLineArgs.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/range/iterator_range.hpp>
#include <cctype>
#include <string>

#include "core/host/directories.h"
#include "core/logging/logger.h"
#include "core/text/BoolText.h"
#include "core/text/lessiPred.h"

namespace ywCore {

namespace {

void ConsoleLine(const utf_string& text) {
    const utf_string line = text + "\n";
    singleton<DebugConsole>::instance()->Write(line.c_str(), false);
}

bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool IsLower(char c) {
    return std::islower(static_cast<unsigned char>(c)) != 0;
}

bool IsUpper(char c) {
    return std::isupper(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

void ToLowerRange(utf_string::iterator first, utf_string::iterator last, const std::locale& loc) {
    auto range = boost::make_iterator_range(first, last);
    boost::algorithm::to_lower(range, loc);
}

bool IsSecretArgumentName(const utf_string& name) {
    const std::locale classic = std::locale::classic();
    for (const char* word : {"password", "pwd", "secret", "passphrase", "credential"}) {
        if (boost::algorithm::icontains(name, word, classic)) return true;
    }
    // A word that is or ends in "key" or "token" (key, privateKey,
    // cipher_key, aes-key, the key of keyHex, accessToken, refresh_token)
    // names key material; keyfile, keyexists or PROCESSTOKENUSER do not.
    // Words end before a character other than a letter or digit, and between
    // a lower-case and an upper-case letter.
    const auto endsIn = [&name, &classic](std::size_t end, std::size_t start, const char* word) {
        const std::size_t length = std::char_traits<char>::length(word);
        return end - start >= length &&
               boost::algorithm::iequals(name.substr(end - length, length), word, classic);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const bool atEnd = i == name.size();
        const bool separator = !atEnd && !IsNameChar(name[i]);
        const bool camelCase = !atEnd && i > start && IsLower(name[i - 1]) && IsUpper(name[i]);
        if (!atEnd && !separator && !camelCase) continue;
        if (endsIn(i, start, "key") || endsIn(i, start, "token")) return true;
        start = separator ? i + 1 : i;
    }
    return false;
}

utf_string ShowableUri(const utf_string& uri) {
    const std::size_t scheme = uri.find("://");
    const std::size_t start = scheme == utf_string::npos ? 0 : scheme + 3;
    const std::size_t at = uri.rfind('@');
    if (at == utf_string::npos || at < start) return uri;
    const std::size_t colon = uri.find(':', start);
    if (colon == utf_string::npos || colon > at) return uri;
    return uri.substr(0, colon + 1) + kCensoredValue + uri.substr(at);
}

utf_string ShowableArgumentValue(const utf_string& name, const utf_string& value) {
    if (IsSecretArgumentName(name)) return kCensoredValue;
    return value.find("://") == utf_string::npos ? value : ShowableUri(value);
}

namespace {

// SplitCommandLine; unfinished tells whether the last argument of the result
// is the one a failure left unfinished.
std::vector<utf_string> SplitArguments(const utf_string& text, utf_string& error,
                                       bool& unfinished) {
    std::vector<utf_string> result;
    error.clear();
    unfinished = false;
    utf_string current;
    bool present = false;   // set by a quoted part, so that "" yields an argument
    std::size_t start = 0;  // where the current argument began in the text

    // Ends the scan on an unfinished argument. The error text names the
    // partial argument; when that is empty the raw text of the argument is
    // used, so that a failed split is never reported as a success.
    auto fail = [&](bool keepEmpty) {
        if (keepEmpty || !current.empty() || present) {
            result.push_back(current);
            unfinished = true;
        }
        error = current.empty() ? text.substr(start) : current;
        return result;
    };

    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ') {
            if (!current.empty() || present) result.push_back(current);
            current.clear();
            present = false;
            ++i;
            start = i;
            continue;
        }
        if (c == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const char q = text[i];
                if (q == '\\') {
                    if (i + 1 >= text.size()) break;  // escape at the very end
                    current += text[i + 1];
                    i += 2;
                } else if (q == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    current += q;
                    ++i;
                }
            }
            if (!closed) return fail(true);
            present = true;
            continue;
        }
        if (c == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close == utf_string::npos) {
                current.append(text, i + 1, utf_string::npos);
                return fail(true);
            }
            current.append(text, i + 1, close - i - 1);
            present = true;
            i = close + 1;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= text.size()) return fail(false);
            current += text[i + 1];
            i += 2;
            continue;
        }
        current += c;
        ++i;
    }
    if (!current.empty() || present) result.push_back(current);
    return result;
}

}  // namespace

std::vector<utf_string> SplitCommandLine(const utf_string& text, utf_string& error) {
    bool unfinished = false;
    return SplitArguments(text, error, unfinished);
}

utf_string ShowableArgumentName(const CommandLineArgs::ArgMap_t::value_type& entry) {
    return entry.second.censorName ? utf_string(kCensoredValue) : entry.first;
}

utf_string ShowableArgumentValue(const CommandLineArgs::ArgMap_t::value_type& entry) {
    return entry.second.censorValue ? utf_string(kCensoredValue)
                                    : ShowableArgumentValue(entry.first, entry.second.value);
}

bool CommandLineArgs::NameLess::operator()(const utf_string& a,
                                           const utf_string& b) const noexcept {
    return zv::string::lessiPred()(a, b);
}

CommandLineArgs::CommandLineArgs(int argc, const utf_char* const* argv) {
    Parse(argc, argv);
}

bool CommandLineArgs::Parse(int argc, const utf_char* const* argv) {
    if (argc <= 0 || argv == nullptr) return false;
    m_args.clear();
    m_unparsed.clear();
    m_unparsedCensored.clear();
    const std::locale loc;
    m_programPath = argv[0] ? argv[0] : "";
    boost::algorithm::trim(m_programPath, loc);
    const utf_string censored(kCensoredValue);
    const bool pathUnfinished = m_lastArgumentUnfinished && argc == 1;
    ConsoleLine("CommandLineArgs - begin parse of command line for " +
                (pathUnfinished ? censored : m_programPath));

    bool stored = false;
    // A secret flag followed by words that do not parse is a secret given
    // without its name (--password hunter2): those words are the secret, up
    // to the next argument that parses.
    bool afterSecretFlag = false;
    for (int n = 1; n < argc; ++n) {
        const utf_string argument = argv[n] ? argv[n] : "";
        // The argument a failed split left unfinished may be a secret that a
        // quote left open cut off from its name.
        const bool unfinished = m_lastArgumentUnfinished && n == argc - 1;
        utf_string rest = argument;
        bool prefixed = false;
        if (!rest.empty() && (rest[0] == '-' || rest[0] == '/')) {
            rest.erase(0, (rest.size() >= 2 && rest[1] == '-') ? 2 : 1);
            prefixed = true;
        }
        const std::size_t eq = rest.find('=');
        if (!argument.empty() && eq != utf_string::npos) {
            const utf_string typedName = rest.substr(0, eq);
            utf_string name = typedName;
            ToLowerRange(name, loc);
            utf_string value = rest.substr(eq + 1);
            const std::size_t firstQuote = value.find('"');
            if (firstQuote != utf_string::npos) value.erase(firstQuote, 1);
            const std::size_t lastQuote = value.rfind('"');
            if (lastQuote != utf_string::npos) value.erase(lastQuote, 1);
            Set(name, value.c_str());
            stored = true;
            afterSecretFlag = false;
            const auto entry = m_args.find(name);
            // Lower-casing joins the words of a camelCase name, so the name
            // as typed decides.
            if (unfinished || IsSecretArgumentName(typedName)) entry->second.censorValue = true;
            ConsoleLine("CommandLineArgs - parsed parameter [" + name + "] with value = [" +
                        ShowableArgumentValue(*entry) + "]");
        } else if (!argument.empty() && prefixed) {
            utf_string name = rest;
            ToLowerRange(name, loc);
            Set(name, "true");
            stored = true;
            afterSecretFlag = IsSecretArgumentName(rest);
            if (unfinished) m_args.find(name)->second.censorName = true;
            ConsoleLine("CommandLineArgs - parsed parameter [" + (unfinished ? censored : rest) +
                        "] as [" + (unfinished ? censored : name) + "] with value = [true]");
        } else {
            const bool hidden = unfinished || afterSecretFlag;
            m_unparsed.push_back(argument);
            m_unparsedCensored.push_back(hidden);
            ConsoleLine("CommandLineArgs - couldn't parse parameter [" +
                        (hidden ? censored : argument) + "]");
        }
    }
    ConsoleLine("CommandLineArgs - parsed " + std::to_string(m_args.size()) +
                " parameters, and couldn't parse " + std::to_string(m_unparsed.size()) +
                " parameters.");
    return stored;
}

bool CommandLineArgs::ParseArguments(const std::vector<utf_string>& args,
                                     bool startsWithProgramPath) {
    if (args.empty()) return false;
    std::vector<utf_string> texts;
    texts.reserve(args.size() + 1);
    if (!startsWithProgramPath) texts.push_back(zv::directories::GetProgramPath());
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<const utf_char*> argv;
    argv.reserve(texts.size() + 1);
    for (const utf_string& t : texts) argv.push_back(t.c_str());
    argv.push_back(nullptr);
    return Parse(static_cast<int>(texts.size()), argv.data());
}

CommandLineArgs::UnparsedList_t CommandLineArgs::GetShowableUnparsedArguments() const {
    UnparsedList_t shown = m_unparsed;
    for (std::size_t i = 0; i < shown.size() && i < m_unparsedCensored.size(); ++i) {
        if (m_unparsedCensored[i]) shown[i] = kCensoredValue;
    }
    return shown;
}

bool CommandLineArgs::ParseCommandLine(const utf_string& commandLine, bool startsWithProgramPath) {
    utf_string error;
    bool unfinished = false;
    const std::vector<utf_string> args = SplitArguments(commandLine, error, unfinished);
    // The error text is the unfinished argument, which may be a secret
    // without its name.
    if (!error.empty()) {
        ConsoleLine("CommandLineArgs - failed to split command line, error: " +
                    utf_string(kCensoredValue));
    }
    struct ResetOnExit {
        bool& flag;
        ~ResetOnExit() { flag = false; }
    } reset{m_lastArgumentUnfinished};
    m_lastArgumentUnfinished = unfinished;
    return ParseArguments(args, startsWithProgramPath);
}

bool CommandLineArgs::ParseCommandLine(const utf_char* commandLine, bool startsWithProgramPath) {
    if (commandLine == nullptr) return false;
    return ParseCommandLine(utf_string(commandLine), startsWithProgramPath);
}

CommandLineArgs::const_iterator CommandLineArgs::Find(const utf_string& name) const {
    return m_args.find(name);
}

CommandLineArgs::iterator CommandLineArgs::Find(const utf_string& name) {
    return m_args.find(name);
}

CommandLineArgs::ArgValue_t* CommandLineArgs::Lookup(utf_string& name) {
    ToLowerRange(name, std::locale());
    auto it = m_args.find(name);
    if (it == m_args.end()) return nullptr;
    it->second.used = true;
    return &it->second;
}

bool CommandLineArgs::Has(utf_string name) {
    return Lookup(name) != nullptr;
}

void CommandLineArgs::Set(const utf_string& name, const utf_char* value) {
    const utf_string text = value ? value : "";
    auto it = m_args.find(name);
    if (it != m_args.end()) {
        it->second.value = text;
    } else {
        m_args.emplace(name, ArgValue_t{text, false});
    }
}

utf_string CommandLineArgs::GetString(utf_string name) {
    const ArgValue_t* entry = Lookup(name);
    return entry ? entry->value : utf_string();
}

utf_string CommandLineArgs::GetStringOrDefault(utf_string name, const utf_string& defaultValue) {
    const ArgValue_t* entry = Lookup(name);
    return (entry && !entry->value.empty()) ? entry->value : defaultValue;
}

bool CommandLineArgs::GetBool(utf_string name, bool defaultValue) {
    const ArgValue_t* entry = Lookup(name);
    return entry ? ParseBoolText(entry->value, defaultValue) : defaultValue;
}

std::int64_t CommandLineArgs::GetLong(utf_string name, std::int64_t defaultValue) {
    const ArgValue_t* entry = Lookup(name);
    if (!entry || entry->value.empty()) return defaultValue;
    return boost::lexical_cast<std::int64_t>(entry->value);
}

double CommandLineArgs::GetDouble(utf_string name, double defaultValue) {
    const ArgValue_t* entry = Lookup(name);
    if (!entry || entry->value.empty()) return defaultValue;
    return boost::lexical_cast<double>(entry->value);
}

}  // namespace ywCore
