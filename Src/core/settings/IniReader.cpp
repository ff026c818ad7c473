#include "core/settings/IniReader.h"

#include <boost/property_tree/ini_parser.hpp>
#include <sstream>
#include <utility>

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/settings/paths.h"

namespace ywCore {
namespace IniFileReader {

namespace {
constexpr DWORD kReadFailedCode = 6;
}  // namespace

IniResult_t ProcessIniFile(const utf_string& path, SectionSelectFunc_t select) {
    YW_LOG_VERBOSE << "Ini file [" << path << "]";
    IniResult_t result;
    if (path.empty()) return result;

    utf_string text;
    if (!ReadFileAsString(path, text)) {
        const utf_string message = "Failed to read INI file [" + path + "]";
        YW_LOG_ERROR << message;
        throw w32_exception(message, kReadFailedCode);
    }

    std::istringstream stream(text);
    boost::property_tree::ptree tree;
    boost::property_tree::ini_parser::read_ini(stream, tree);

    for (const auto& section : tree) {
        const utf_string& name = section.first;
        if (select && !select(name, section.second)) {
            YW_LOG_VERBOSE << "skipping section [" << name << "]";
            continue;
        }
        YW_LOG_VERBOSE << "processing section [" << name << "]";
        for (const auto& entry : section.second) {
            const utf_string& key = entry.first;
            const utf_string value = entry.second.data();
            auto found = result.find(key);
            if (found != result.end()) {
                YW_LOG_VERBOSE << "key [" << key << "], keeping value ["
                               << ShowableArgumentValue(key, found->second)
                               << "), ignoring Ini value.";
                continue;
            }
            YW_LOG_VERBOSE << "key [" << key << "], value [" << ShowableArgumentValue(key, value)
                           << "]";
            result.emplace(key, value);
        }
    }
    return result;
}

CommandLineArgs ProcessIniFile(const utf_string& path, const CommandLineArgs& args,
                               SectionSelectFunc_t select) {
    CommandLineArgs result(args);
    se_exception_initializer guard;
    try {
        const IniResult_t values = ProcessIniFile(path, std::move(select));
        for (const auto& kv : values) {
            const utf_string& key = kv.first;
            auto found = result.Find(key);
            if (found != result.end()) {
                found->second.used = true;
                // The command-line entry may know more about its value than
                // its stored name tells (a camelCase name as typed, an
                // unfinished argument); the INI value is judged as the map
                // form judged it.
                YW_LOG_VERBOSE << "key [" << key << "], using command line value ["
                               << (IsSecretArgumentName(key) ? utf_string(kCensoredValue)
                                                             : ShowableArgumentValue(*found))
                               << "), ignoring Ini value [" << ShowableArgumentValue(key, kv.second)
                               << "]";
                continue;
            }
            YW_LOG_VERBOSE << "key [" << key << "], value ["
                           << ShowableArgumentValue(key, kv.second) << "]";
            result.Set(key, kv.second.c_str());
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        YW_LOG_WARN << "Failed to read INI file [" << path << "]";
    }
    return result;
}

}  // namespace IniFileReader
}  // namespace ywCore
