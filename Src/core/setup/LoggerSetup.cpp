#include "core/setup/LoggerSetup.h"

#include <boost/lexical_cast.hpp>
#include <locale>
#include <sstream>

#include "core/logging/logsite.h"
#include "core/settings/ProgramInfo.h"
#include "core/threading/ProcessSettings.h"

namespace ywCore {

namespace {

// The value of an option, or null when it is absent or empty. A found entry
// is marked used whatever its value.
const utf_string* OptionValue(CommandLineArgs& args, utf_string name) {
    ToLowerRange(name, std::locale());
    const auto it = args.Find(name);
    if (it == args.end()) return nullptr;
    it->second.used = true;
    return it->second.value.empty() ? nullptr : &it->second.value;
}

// Only "true", "yes" and "1" (any letter case) are true.
bool BoolOption(CommandLineArgs& args, const utf_string& name) {
    const utf_string* value = OptionValue(args, name);
    if (value == nullptr) return false;
    utf_string lower = *value;
    ToLowerRange(lower, std::locale());
    return lower == "true" || lower == "yes" || lower == "1";
}

std::int32_t NumberOption(CommandLineArgs& args, const utf_string& name,
                          std::int32_t defaultValue) {
    const utf_string* value = OptionValue(args, name);
    if (value == nullptr) return defaultValue;
    return boost::lexical_cast<std::int32_t>(*value);
}

// A 32-bit number taken as the bit pattern of a 32-bit word: -1 is 0xFFFFFFFF.
std::uint64_t AsWord(std::int32_t number) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(number));
}

}  // namespace

void SetupLoggerFromCommandLine(CommandLineArgs& args, std::uint64_t defaultLevel) {
    ConnectLoggerToSettings();
    ywProcessSettings::instance()->SetStartupInfo(args);

    if (BoolOption(args, "debugbreak")) ShowProcessMessage(args.GetProgramPath());

    const std::int32_t maxFileSize = NumberOption(args, "logfilesize", 30);
    const std::int32_t maxFiles = NumberOption(args, "logfilesnum", 10);
    const utf_string* nameValue = OptionValue(args, "logfilename");
    const utf_string baseName = nameValue != nullptr ? *nameValue : utf_string();
    const utf_char* base = baseName.empty() ? nullptr : baseName.c_str();

    logger* log = logger::instance();
    if (OptionValue(args, "loglevel") != nullptr) {
        std::int32_t level = NumberOption(args, "loglevel", 0);
        // Everything but debug: verbose, info, warning and error.
        if (level > 0x1D) level = 0x1D;
        const std::int32_t type = NumberOption(args, "logtype", 1);
        log->initialize(AsWord(type), AsWord(level), maxFileSize, maxFiles, base);
    } else if (BoolOption(args, "logfile")) {
        const std::uint64_t options = BoolOption(args, "filewritethrough")
                                          ? (logger::option_file | logger::option_write_through)
                                          : logger::option_file;
        log->initialize(options, logger::verbose | logger::info, maxFileSize, maxFiles, base);
    } else if (defaultLevel != 0) {
        log->initialize(logger::option_file, defaultLevel, maxFileSize, maxFiles, base);
    } else {
        log->initialize(base);
    }
}

void LogCommandLineArgs(const CommandLineArgs& args, logger::log_levels level) {
    if (!logger::instance()->is_level_enabled(level)) return;

    std::ostringstream parsed;
    bool first = true;
    for (const auto& entry : args.GetArguments()) {
        if (!first) parsed << ' ';
        first = false;
        parsed << '"' << ShowableArgumentName(entry) << "\"=\"" << ShowableArgumentValue(entry)
               << '"';
    }
    YW_LOG(level) << "parsed : " << parsed.str();

    std::ostringstream unparsed;
    first = true;
    for (const utf_string& argument : args.GetShowableUnparsedArguments()) {
        if (!first) unparsed << ' ';
        first = false;
        unparsed << '"' << argument << '"';
    }
    YW_LOG(level) << "unparsed : " << unparsed.str();
}

}  // namespace ywCore
