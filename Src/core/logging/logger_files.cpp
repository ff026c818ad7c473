// The log-file side of the process logger: base names and opening the
// next file through the rotation.
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <ostream>
#include <system_error>
#include <utility>

#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "core/logging/LogFileRotation.h"
#include "core/logging/logger.h"
#include "core/logging/logsite.h"

namespace fs = boost::filesystem;

namespace ywCore {

// ---------------------------------------------------------------------------
// Naming

namespace {

void file_console(const utf_string& text) {
    DebugConsole::instance()->Write(text.c_str(), false);
}

// The text after the last separator: "" for "dir/".
utf_string last_component(const utf_string& path) {
    const auto slash = path.rfind('/');
    return slash == utf_string::npos ? path : path.substr(slash + 1);
}

utf_string program_filename() {
    return last_component(zv::directories::GetProgramPath());
}

std::uint64_t monotonic_milliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// A file name taken literally inside a regular expression: the history must
// match this program's files only, not every name that a metacharacter of
// the base name would let through.
utf_string regex_escape(const utf_string& text) {
    static const char kSpecial[] = ".^$|()[]{}*+?\\";
    utf_string escaped;
    escaped.reserve(text.size() * 2);
    for (char c : text) {
        if (c != '\0' && std::strchr(kSpecial, c) != nullptr) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

fs::path directory_of(const utf_string& process_base_name) {
    return fs::path(process_base_name).parent_path();
}

}  // namespace

logger::own_lines_dropped::own_lines_dropped(logger& owner) : m_owner(owner) {
    ++m_owner.m_own_lines_dropped;
}

logger::own_lines_dropped::~own_lines_dropped() {
    --m_owner.m_own_lines_dropped;
}

void logger::save_base_filename(const utf_char* base_name) {
    own_lines_dropped drop(*this);
    try {
        m_base_name = base_name != nullptr ? base_name : "";
        utf_string base = m_base_name;
        const std::uint64_t options = get_log_options();
        if (options & option_program_path) {
            base = zv::directories::GetProgramPath();
        } else if (base.empty()) {
            base = (fs::path(zv::directories::GetProgramDirectory()) / program_filename()).string();
        }
        const utf_string file_pattern = regex_escape(last_component(base));
        if (options & option_unique_names) {
            m_process_base_name =
                (boost::format("%1%.%2%.%3%") % base % monotonic_milliseconds() % get_process_id())
                    .str();
            m_history_pattern = file_pattern + "\\.([0-9])+\\.([0-9])+" + "\\.([0-9])+\\.log\\.txt";
        } else {
            m_process_base_name = (boost::format("%1%.%2%") % base % get_process_id()).str();
            m_history_pattern = file_pattern + "(\\.([0-9])+)*" + "\\.([0-9])+\\.log\\.txt";
        }
        file_console("logger::save_base_filename history pattern: " + m_history_pattern + "\r\n" +
                     "logger::save_base_filename base name: " + m_process_base_name + "\r\n");
    } catch (const std::exception& e) {
        file_console(utf_string("logger::save_base_filename caused an exception [") + e.what() +
                     "], will re-throw" + "\r\n");
        throw;
    }
}

void logger::set_base_filename(const utf_char* base_name) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    own_lines_dropped drop(*this);
    utf_string name = base_name != nullptr ? base_name : "";
    if (!name.empty()) {
        fs::path path(name);
        const utf_string file = path.filename().string();
        const bool is_file_name = !file.empty() && file != ".";
        const bool has_directory = !path.parent_path().empty();
        if (is_file_name && !has_directory) {
            // A bare file name goes next to the current log files.
            path = directory_of(m_process_base_name) / file;
        } else if (!is_file_name && has_directory) {
            // A directory keeps the configured file name.
            utf_string configured = last_component(m_base_name);
            if (configured.empty() || configured == ".") configured = program_filename();
            path /= configured;
        }
        const LoggerSettingsHooks_t* hooks = settings_hooks();
        name = (hooks != nullptr && hooks->resolve_path != nullptr)
                   ? hooks->resolve_path(path.string())
                   : path.string();
    }
    if (name.empty()) name = m_base_name;
    set_base_filename_impl(name);
}

void logger::set_base_filename_impl(const utf_string& base_name) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (boost::algorithm::iequals(base_name, m_base_name)) return;
    file_console("logger::set_base_filename_impl - base log filename\r\n" + base_name + "\r\n");
    close_logfile();
    save_base_filename(base_name.c_str());
}

// ---------------------------------------------------------------------------
// Writing

void logger::close_logfile() {
    m_files->close();
}

void logger::write_to_file(const utf_string& line) {
    try {
        CLogStream& file = m_files->stream();
        if (!file.is_open()) {
            open_logfile(line.find("ZV Logger initialized") == utf_string::npos);
            m_file_without_line = m_files->current_file();
        }
        file.write(line);
        // Every line goes to the file at once: an operator following the log
        // sees it while the program runs, and a crash loses nothing already
        // logged.
        file.flush();
        m_file_without_line.clear();
        if (file.get_size() > m_max_filesize) {
            file_console(
                "logger::write_to_file - current log file has reached the maximum size, "
                "closing...\r\n");
            m_files->close();
        }
        // Once per name that the opening found stuck, after the line that
        // opened the file, so that a file still starts with its banner.
        for (const utf_string& stuck : m_files->take_newly_stuck()) {
            YW_LOG_WARN << "log file name [" << stuck
                        << "] is taken by an entry that cannot be moved or deleted; it is left "
                           "alone and the log files rotate without it";
        }
    } catch (const std::exception& e) {
        file_console(utf_string("logger::write_to_file caused an exception [") + e.what() +
                     "], will re-throw" + "\r\n");
        // A file that failed before it took a single line (a disk that stays
        // full) holds nothing worth keeping. Kept, it would be shifted by the
        // next line's opening, and a run of such lines would push every
        // older file out of the rotation.
        if (!m_file_without_line.empty() && !m_files->is_open()) {
            m_files->discard_current(m_file_without_line);
        }
        m_file_without_line.clear();
        throw;
    }
}

void logger::open_logfile(bool write_banner) {
    try {
        LogFileNaming naming;
        naming.process_base_name = m_process_base_name;
        naming.history_pattern = m_history_pattern;
        naming.unique_names = (get_log_options() & option_unique_names) != 0;
        const bool write_through = (get_log_options() & option_write_through) != 0;
        m_files->open_next(naming, m_max_files, write_through, [this, write_banner] {
            if (write_banner) log_logsettings("open log file", get_log_levels());
        });
    } catch (const std::exception& e) {
        file_console(utf_string("logger::open_logfile caused an exception [") + e.what() +
                     "], will re-throw" + "\r\n");
        throw;
    }
}

}  // namespace ywCore
