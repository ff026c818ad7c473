#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <sstream>

#include "core/host/directories.h"
#include "core/logging/logger.h"
#include "core/settings/fileutils.h"
#include "core/settings/globals.h"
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

}  // namespace

void logger::log_logsettings(const utf_string& message, std::uint64_t level) {
    if (!is_level_enabled(level)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_process_base_name.empty()) return;
    }
    // A first creation of the globals logs under the globals' lock; making
    // them before taking the logger's lock keeps the two locks in one order.
    const globals* facts = nullptr;
    try {
        facts = globals::instance();
    } catch (const std::exception& e) {
        ConsoleText(utf_string("Unexpected exception caught in logger::log_logsettings - ") +
                    e.what() + "\r\n");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_process_base_name.empty()) return;

    struct depth_release {
        std::atomic<std::int64_t>& depth;
        ~depth_release() { depth.fetch_sub(1); }
    } release{m_banner_depth};
    if (m_banner_depth.fetch_add(1) > 0) {
        ConsoleText("Reentrance detected in logger::log_logsettings\r\n");
        return;
    }

    utf_string text;
    try {
        auto prop = [facts](const char* name) { return facts->GetPropertyValue(name).second; };

        std::ostringstream banner;
        banner << "ZV Logger initialized"
               << " from " << message << " with the following settings:"
               << "\r\n";
        Row(banner, "Enable") << (is_enabled() ? 1 : 0) << "\r\n";

        const std::uint64_t levels = get_log_levels();
        Row(banner, "Level") << levels << " ";
        if (levels & verbose) banner << "(verbose)";
        if (levels & debug) banner << "(debug)";
        if (levels & info) banner << "(normal)";
        if (levels & warning) banner << "(warning)";
        if (levels & error) banner << "(error)";
        banner << "\r\n";

        const std::uint64_t options = get_log_options();
        Row(banner, "Options") << "0x" << std::hex << options << std::dec << " ";
        if ((options & option_file) && (options & option_console)) {
            banner << "(log to file and debugger/console)";
        } else if (options & option_file) {
            banner << "(log to file only)";
        } else {
            banner << "(log only to debugger/console)";
        }
        if (options & option_file) {
            banner << ((options & option_write_through)
                           ? " [file Write-through mode is enabled]"
                           : " [file Write-through mode is NOT enabled]");
        }
        if (options & option_unique_names) banner << " [use process unique filenames]";
        banner << "\r\n";

        Row(banner, "MaxFileSizeInMB") << get_max_filesize() << "\r\n";
        Row(banner, "MaxFilesPerProcess") << get_max_logfiles_per_process() << "\r\n";
        Row(banner, "IncludeFilter") << m_include_filters.size() << " string filters"
                                     << "\r\n";
        Row(banner, "ExcludeFilter") << m_exclude_filters.size() << " string filters"
                                     << "\r\n";

        long processors = 0;
        if (const auto count = GetHostFacts().processorsOnline) processors = count();
        if (processors < 0) processors = 0;
        Row(banner, "PID") << get_process_id() << " (" << prop("AGENTCPU")
                           << "), Number of available processors [" << processors << "]"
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
        text = banner.str();
    } catch (const std::exception& e) {
        ConsoleText(utf_string("Unexpected exception caught in logger::log_logsettings - ") +
                    e.what() + "\r\n");
        return;
    }
    log_message(level, text.c_str(), true);
}

}  // namespace ywCore
