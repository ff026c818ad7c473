// The host rows of the logger's settings banner and the expansion of
// well-known variables in log file names: what the logger takes from the
// process settings.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <ostream>

#include "core/host/directories.h"
#include "core/logging/logger.h"
#include "core/settings/fileutils.h"
#include "core/settings/globals.h"
#include "core/settings/paths.h"
#include "core/setup/LoggerSetup.h"
#include "core/text/TimeZone.h"
#include "core/text/version.h"

namespace ywCore {

namespace {

void ConsoleText(const utf_string& text) {
    DebugConsole::instance()->Write(text.c_str(), false);
}

// "[ name ] = " at the start of a settings row.
std::ostream& Row(std::ostream& out, const char* name) {
    return out << "\t\t\t[ " << name << " ] = ";
}

void AppendHostRows(std::ostream& banner, std::uint64_t pid) {
    const globals* facts = globals::instance();
    auto prop = [facts](const char* name) { return facts->GetPropertyValue(name).second; };

    long processors = 0;
    if (const auto count = GetHostFacts().processorsOnline) processors = count();
    if (processors < 0) processors = 0;
    Row(banner, "PID") << pid << " (" << prop("AGENTCPU") << "), Number of available processors ["
                       << processors << "]"
                       << "\r\n";
    Row(banner, "COMPUTER") << GetComputerName(false) << "\r\n";
    Row(banner, "USER") << GetUserName() << "\r\n";

    // The system clock in whole seconds; throws std::runtime_error "could
    // not convert calendar time to UTC time" when the conversion fails.
    const boost::posix_time::ptime utc = boost::posix_time::second_clock::universal_time();
    Row(banner, "UTC TIME") << boost::posix_time::to_iso_extended_string(utc);
    std::int64_t offset = 0;
    std::string zone;
    if (GetLocalTimeZone(offset, zone) == 0) {
        banner << ", offset [" << offset << "], time zone [" << zone << "]";
    }
    banner << "\r\n";

    try {
        Row(banner, prop("OSTYPE").c_str())
            << "[" << prop("OSVERSION") << "], [" << prop("OSDISTRO") << "], AGENTCPU ["
            << prop("AGENTCPU") << "], OS_PROCESSOR_ARCHITECTURE ["
            << prop("OS_PROCESSOR_ARCHITECTURE") << "]"
            << "\r\n";
        banner << "\t\t\t[ OS ] = "
               << "[" << prop("RUNTIME_OSTYPE") << "], CPU [" << prop("RUNTIME_CPU") << "], ["
               << prop("RUNTIME_OSVERSION") << "], [" << prop("RUNTIME_OSDISTRO") << "]"
               << "\r\n";
    } catch (const std::exception& e) {
        ConsoleText(
            utf_string("Unexpected exception caught in logger::log_logsettings while querying "
                       "OS type and version") +
            e.what() + "\r\n");
    }

    try {
        version built(static_cast<std::uint16_t>(kBuildVersionPacked >> 48),
                      static_cast<std::uint16_t>(kBuildVersionPacked >> 32),
                      static_cast<std::uint16_t>(kBuildVersionPacked >> 16),
                      static_cast<std::uint16_t>(kBuildVersionPacked));
        Row(banner, "App Version")
            << built.ToString() << " [" << zv::directories::GetProgramPath() << "]"
            << "\r\n";
    } catch (const std::exception& e) {
        ConsoleText(
            utf_string("Unexpected exception caught in logger::log_logsettings while querying "
                       "version") +
            e.what() + "\r\n");
    }
}

void PrepareFacts() {
    globals::Initialize();
}

utf_string ResolveLogPath(const utf_string& path) {
    return ResolvePath(path, GetWellknownPaths(), false);
}

const LoggerSettingsHooks_t kHooks{&PrepareFacts, &AppendHostRows, &ResolveLogPath};

}  // namespace

void ConnectLoggerToSettings() noexcept {
    logger::set_settings_hooks(&kHooks);
}

}  // namespace ywCore
