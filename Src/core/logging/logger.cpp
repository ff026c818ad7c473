#include "core/logging/logger.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <cstring>
#include <ctime>
#include <iostream>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "core/errors/ErrorLog.h"
#include "core/logging/LogFileRotation.h"

namespace ywCore {

namespace detail {

const char* LevelTag(std::uint64_t level) noexcept {
    if (level & logger::error) return "[ERROR]";
    if (level & logger::warning) return "[WARN]";
    if (level & logger::info) return "[INFO]";
    if (level & logger::verbose) return "[VERB]";
    return "[UNKNOWN]";
}

namespace {

// The date and time to the second ("yy/mm/dd HH:MM:SS") change once a second
// at most; each thread keeps the text of the last second it formatted, so a
// line costs one local-time conversion per second instead of one per line.
struct second_text_cache {
    bool valid = false;
    time_t seconds = 0;
    char text[17];
};
thread_local second_text_cache t_second_text;

// " PID: pppp TID: tttt " is the same on every line a thread writes (until
// the process id is changed), so each thread keeps the text of the last
// pair it formatted instead of converting both numbers on every line.
struct ids_text_cache {
    bool valid = false;
    std::uint64_t pid = 0;
    std::uint32_t tid = 0;
    std::size_t length = 0;
    char text[64];
};
thread_local ids_text_cache t_ids_text;

char* put_two_digits(char* p, int value) {
    p[0] = static_cast<char>('0' + value / 10 % 10);
    p[1] = static_cast<char>('0' + value % 10);
    return p + 2;
}

// Writes value right-aligned in four columns (wider values take their room).
char* put_aligned(char* p, std::uint64_t value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int pad = n; pad < 4; ++pad) *p++ = ' ';
    while (n > 0) *p++ = digits[--n];
    return p;
}

char* put_text(char* p, const char* text) {
    std::size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    return p + n;
}

}  // namespace

std::size_t FormatLinePrefix(char* out, const timeval& now, std::uint64_t pid, std::uint32_t tid,
                             std::uint64_t level) {
    second_text_cache& cache = t_second_text;
    if (!cache.valid || cache.seconds != now.tv_sec) {
        struct tm local;
        time_t seconds = now.tv_sec;
        if (localtime_r(&seconds, &local) == nullptr) {
            throw std::runtime_error("could not convert calendar time to local time");
        }
        // Same text as the date-time facet "%y/%m/%d %H:%M:%S" gives.
        char* p = cache.text;
        p = put_two_digits(p, (local.tm_year + 1900) % 100);
        *p++ = '/';
        p = put_two_digits(p, local.tm_mon + 1);
        *p++ = '/';
        p = put_two_digits(p, local.tm_mday);
        *p++ = ' ';
        p = put_two_digits(p, local.tm_hour);
        *p++ = ':';
        p = put_two_digits(p, local.tm_min);
        *p++ = ':';
        put_two_digits(p, local.tm_sec);
        cache.seconds = now.tv_sec;
        cache.valid = true;
    }
    char* p = out;
    std::memcpy(p, cache.text, sizeof(cache.text));
    p += sizeof(cache.text);
    // Milliseconds: the first three of the six microsecond digits.
    const int millis = static_cast<int>(now.tv_usec / 1000);
    *p++ = '.';
    *p++ = static_cast<char>('0' + millis / 100 % 10);
    p = put_two_digits(p, millis % 100);
    ids_text_cache& ids = t_ids_text;
    if (!ids.valid || ids.pid != pid || ids.tid != tid) {
        char* q = ids.text;
        q = put_text(q, " PID: ");
        q = put_aligned(q, pid);
        q = put_text(q, " TID: ");
        q = put_aligned(q, tid);
        *q++ = ' ';
        ids.length = static_cast<std::size_t>(q - ids.text);
        ids.pid = pid;
        ids.tid = tid;
        ids.valid = true;
    }
    std::memcpy(p, ids.text, ids.length);
    p += ids.length;
    p = put_text(p, LevelTag(level));
    *p++ = ' ';
    return static_cast<std::size_t>(p - out);
}

}  // namespace detail

namespace {

void console(const utf_string& text) {
    DebugConsole::instance()->Write(text.c_str(), false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

namespace {

std::atomic<const LoggerSettingsHooks_t*> g_settings_hooks{nullptr};

bool ErrorLogEnabled(std::uint64_t level) {
    return logger::instance()->is_level_enabled(level);
}

void ErrorLogWrite(std::uint64_t level, const utf_string& text) {
    logger::instance()->log_message(level, text.c_str(), false);
}

const ErrorLogSink_t kErrorLogSink{&ErrorLogEnabled, &ErrorLogWrite};

}  // namespace

void logger::set_settings_hooks(const LoggerSettingsHooks_t* hooks) noexcept {
    g_settings_hooks.store(hooks);
}

const LoggerSettingsHooks_t* logger::settings_hooks() noexcept {
    return g_settings_hooks.load();
}

void logger::prepare_settings() {
    const LoggerSettingsHooks_t* hooks = settings_hooks();
    if (hooks != nullptr && hooks->prepare != nullptr) hooks->prepare();
}

logger::logger() : m_files(std::make_unique<LogFileRotation>()) {
    // The error-handling code below the logger writes through this sink.
    SetErrorLogSink(&kErrorLogSink);
    m_pid.store(static_cast<std::uint64_t>(::getpid()), std::memory_order_relaxed);
}

logger::~logger() {
    // The log file's own destructor flushes and closes it.
    m_files.reset();
}

// ---------------------------------------------------------------------------
// Logging

void logger::log_message(std::uint64_t level, const utf_char* text, bool force) {
    if (text == nullptr || !is_level_enabled(level)) return;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    write(text, level, force);
}

void logger::log_message(std::uint64_t level, const wchar_t* text, bool force) {
    if (text == nullptr || !is_level_enabled(level)) return;
    const utf_string narrow =
        boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::stop);
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    write(narrow.c_str(), level, force);
}

void logger::watch_first_error() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_first_error.clear();
    m_watch_first_error = true;
}

utf_string logger::take_first_error() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_watch_first_error = false;
    utf_string first;
    first.swap(m_first_error);
    return first;
}

void logger::flush() {
    if (!is_enabled() || !(get_log_options() & option_file)) return;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Called where lines must not be lost (termination, critical errors), so
    // a failure is reported and never thrown; the failed file is closed and
    // the next line opens the next one.
    try {
        m_files->stream().flush();
    } catch (const std::exception& e) {
        console(utf_string("Unexpected exception caught in logger::flush - ") + e.what() + "\r\n");
    }
}

void logger::format_line_prefix(std::uint64_t level, utf_string& out) const {
    timeval now;
    ::gettimeofday(&now, nullptr);
    // The low 32 bits of the thread's handle value.
    const pthread_t self = ::pthread_self();
    std::uintptr_t raw = 0;
    std::memcpy(&raw, &self, std::min(sizeof(raw), sizeof(self)));
    const auto tid = static_cast<std::uint32_t>(raw);
    char prefix[detail::kLinePrefixMax];
    const std::size_t n = detail::FormatLinePrefix(prefix, now, get_process_id(), tid, level);
    out.append(prefix, n);
}

bool logger::filters_pass(const utf_string& line) const {
    if (m_include_filters.empty() && m_exclude_filters.empty()) return true;
    const std::locale loc;
    const auto& ctype = std::use_facet<std::ctype<char>>(loc);
    auto upper = [&ctype](utf_string text) {
        if (!text.empty()) ctype.toupper(&text[0], &text[0] + text.size());
        return text;
    };
    const utf_string line_upper = upper(line);
    auto contains = [&](const utf_string& filter) {
        return line_upper.find(upper(filter)) != utf_string::npos;
    };
    if (!m_include_filters.empty() &&
        std::none_of(m_include_filters.begin(), m_include_filters.end(), contains)) {
        return false;
    }
    if (!m_exclude_filters.empty() &&
        std::any_of(m_exclude_filters.begin(), m_exclude_filters.end(), contains)) {
        return false;
    }
    return true;
}

void logger::write(const utf_char* text, std::uint64_t level, bool force, LineEnds line_ends) {
    if (!is_enabled() || m_own_lines_dropped > 0) return;
    const std::int64_t depth = m_write_depth.fetch_add(1);
    if (depth >= 3) {
        console("logger::write - Reentrance detected, ignored\r\n");
        m_write_depth.fetch_sub(1);
        return;
    }
    struct depth_release {
        std::atomic<std::int64_t>& depth;
        ~depth_release() { depth.fetch_sub(1); }
    } release{m_write_depth};

    try {
        // A rare huge line does not keep its memory for the process's life.
        struct buffer_release {
            utf_string& buffer;
            ~buffer_release() {
                if (buffer.capacity() > 64 * 1024) utf_string().swap(buffer);
            }
        };
        std::size_t text_length = std::strlen(text);
        const std::size_t full_length = text_length;
        if (line_ends == LineEnds::replaced) {
            while (text_length > 0 &&
                   (text[text_length - 1] == '\n' || text[text_length - 1] == '\r')) {
                --text_length;
            }
        }
        // The text without its control characters, which every output below
        // (the sink's bare text and the first error included) takes. Most
        // texts have none and are used as they are, without a copy.
        const std::size_t first_control = FindControlCharacter(text, text_length, line_ends);
        utf_string& clean = m_text_buffers[depth];
        buffer_release release_clean{clean};
        if (first_control < text_length || text_length < full_length) {
            clean.assign(text, text_length);
            ReplaceControlCharacters(&clean[0] + first_control, text_length - first_control,
                                     line_ends);
            text = clean.c_str();
        }

        utf_string& line = m_line_buffers[depth];
        line.clear();
        buffer_release release_line{line};
        line.reserve(detail::kLinePrefixMax + text_length + 2);
        format_line_prefix(level, line);
        line.append(text, text_length);
        line.append("\r\n", 2);

        if (!force && !filters_pass(line)) return;
        if (m_watch_first_error && m_first_error.empty() && (level & error) != 0) {
            const char* after = std::strstr(text, " - ");
            m_first_error = after != nullptr ? after + 3 : text;
        }

        const std::uint64_t options = get_log_options();
        if (options & option_console) DebugConsole::instance()->Write(line.c_str(), true);
        if (options & option_file) write_to_file(line);

        const sink_callback_t sink = m_sink.load();
        if (sink != nullptr) {
            const bool formatted = m_pass_formatted.load() != 0;
            const utf_char* sink_text = formatted ? line.c_str() : text;
            const sink_dispatcher_t dispatcher = m_dispatcher.load();
            if (dispatcher != nullptr) {
                dispatcher(sink, sink_text, level, m_dispatcher_context.load());
            } else {
                sink(sink_text, level, formatted);
            }
        }
    } catch (const std::exception& e) {
        console(utf_string("Unexpected exception caught in logger::write - ") + e.what() + "\r\n");
    }
}

// ---------------------------------------------------------------------------
// Queries

std::uint64_t logger::get_effective_level(std::uint64_t level) const noexcept {
    if (is_level_enabled(level)) return level;
    return is_enabled() ? get_log_levels() : level;
}

std::int32_t logger::get_max_logfiles_per_process() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_max_files;
}

std::int64_t logger::get_max_filesize() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_max_filesize >> 20;
}

utf_string logger::get_base_filename() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_base_name;
}

utf_string logger::get_process_base_filename() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_process_base_name;
}

utf_string logger::get_current_logfile() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_files->current_file();
}

// ---------------------------------------------------------------------------
// Settings

void logger::set_enabled(bool enabled) {
    const std::uint64_t value = enabled ? 1 : 0;
    {
        // The exchange is made under the lock so that it cannot fall between
        // the switch-off and the restore that name computation makes around
        // its own work (which would undo this call).
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if ((m_enabled.exchange(value) != 0) == enabled) return;
        if (!enabled) close_logfile();
    }
    notify_enabled_callbacks();
    log_logsettings("property change [set_enabled]", get_log_levels());
}

void logger::set_log_levels(std::uint64_t levels) {
    if (m_levels.exchange(levels) == levels) return;
    notify_enabled_callbacks();
    log_logsettings("property change [set_log_levels]", levels);
}

void logger::set_log_options(std::uint64_t options) {
    if (m_options.exchange(options) == options) return;
    log_logsettings("property change [set_log_options]", verbose);
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    close_logfile();
    const utf_string base = m_base_name;
    save_base_filename(base.c_str());
}

void logger::set_max_logfiles_per_process(std::int32_t count) {
    if (count < 1) throw std::invalid_argument("max logfiles must be at least 1");
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_max_files == count) return;
        m_max_files = count;
    }
    log_logsettings("property change [set_max_logfiles_per_process]", verbose);
}

void logger::set_max_filesize(std::int32_t megabytes) {
    if (megabytes < 1) throw std::invalid_argument("log filesize limit must be at least 1MB");
    const std::int64_t bytes = static_cast<std::int64_t>(megabytes) * 0x100000;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_max_filesize == bytes) return;
        m_max_filesize = bytes;
    }
    log_logsettings("property change [set_max_filesize]", verbose);
}

void logger::clear_include_filters() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_include_filters.empty()) return;
        m_include_filters.clear();
    }
    log_logsettings("property change [clear_include_filters]", verbose);
}

void logger::clear_exclude_filters() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_exclude_filters.empty()) return;
        m_exclude_filters.clear();
    }
    log_logsettings("property change [clear_exclude_filters]", verbose);
}

namespace {

bool add_unique_filter(std::vector<utf_string>& filters, const utf_string& filter) {
    for (const auto& existing : filters) {
        if (boost::algorithm::iequals(existing, filter)) return false;
    }
    filters.push_back(filter);
    return true;
}

}  // namespace

void logger::add_include_filter(const utf_string& filter) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (!add_unique_filter(m_include_filters, filter)) return;
    }
    log_logsettings("property change [add_include_filter]", verbose);
}

void logger::add_exclude_filter(const utf_string& filter) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (!add_unique_filter(m_exclude_filters, filter)) return;
    }
    log_logsettings("property change [add_exclude_filter]", verbose);
}

// ---------------------------------------------------------------------------
// Initialising

namespace {

utf_string settings_fields(bool enabled, std::uint64_t levels, std::uint64_t options) {
    return "enabled [" + std::to_string(enabled ? 1 : 0) + "], level [" + std::to_string(levels) +
           "], options [" + std::to_string(options) + "]\n";
}

}  // namespace

// The process facts are gathered before the logger's lock is taken: their
// first gathering logs under its own lock, so asking for them while holding
// the logger's lock would take the two locks in opposite orders.
void logger::initialize(const utf_char* base_name) {
    prepare_settings();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_enabled.store(0);
    close_logfile();
    save_base_filename(base_name);
    console("logger::initialize - filename only, " +
            settings_fields(is_enabled(), get_log_levels(), get_log_options()));
}

void logger::initialize(std::uint64_t options, std::uint64_t levels, std::int32_t max_filesize_mb,
                        std::int32_t max_files, const utf_char* base_name) {
    prepare_settings();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_enabled.store(1);
    m_levels.store(levels);
    m_options.store(options);
    close_logfile();
    save_base_filename(base_name);
    if (max_filesize_mb > 0) m_max_filesize = static_cast<std::int64_t>(max_filesize_mb) << 20;
    if (max_files > 0) m_max_files = max_files;
    log_logsettings("parameters (initialize)", levels);
    console("logger::initialize - with parameters, " +
            settings_fields(is_enabled(), get_log_levels(), get_log_options()));
}

// ---------------------------------------------------------------------------
// Listeners and sink

std::int32_t logger::add_enabled_callback(std::function<void()> callback) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const std::int32_t id = ++m_last_callback_id;
    m_enabled_callbacks.emplace_back(id, std::move(callback));
    return id;
}

void logger::remove_enabled_callback(std::int32_t id) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = std::find_if(m_enabled_callbacks.begin(), m_enabled_callbacks.end(),
                           [id](const auto& entry) { return entry.first == id; });
    if (it != m_enabled_callbacks.end()) m_enabled_callbacks.erase(it);
}

void logger::notify_enabled_callbacks() {
    std::vector<std::pair<std::int32_t, std::function<void()>>> callbacks;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        callbacks = m_enabled_callbacks;
    }
    for (const auto& entry : callbacks) {
        if (entry.second) entry.second();
    }
}

void logger::set_log_callback(sink_callback_t callback, bool pass_formatted_line) {
    m_pass_formatted.store(pass_formatted_line ? 1 : 0);
    m_sink.store(callback);
}

void logger::set_log_callback_dispatcher(sink_dispatcher_t dispatcher, std::uint64_t context) {
    m_dispatcher_context.store(context);
    m_dispatcher.store(dispatcher);
}

// ---------------------------------------------------------------------------
// Console sink

// ---------------------------------------------------------------------------
// Free functions

void LogInfo(const utf_string& text) {
    logger::instance()->log_message(logger::info, text.c_str(), false);
}

void LogInfo(const std::wstring& text) {
    logger::instance()->log_message(logger::info, text.c_str(), false);
}

void LogVerbose(const utf_string& text) {
    logger::instance()->log_message(logger::verbose, text.c_str(), false);
}

void LogVerbose(const std::wstring& text) {
    logger::instance()->log_message(logger::verbose, text.c_str(), false);
}

namespace {

struct level_name {
    const char* name;
    bool enabled;
    std::uint64_t level;
};

// The order matters: look-ups take the first matching row.
constexpr level_name kLevelNames[] = {
    {"OFF", false, 0xFFFFFFFF}, {"VERBOSE", true, 0x1}, {"DEBUG", true, 0x2},
    {"ALL", true, 0x1},         {"INFO", true, 0x4},    {"WARN", true, 0x8},
    {"ERROR", true, 0x10},      {"FATAL", true, 0x10},
};

}  // namespace

bool ParseLog4NetLevelName(const utf_string& name, bool& enabled, std::uint64_t& level) {
    for (const auto& row : kLevelNames) {
        if (boost::algorithm::iequals(name, row.name)) {
            enabled = row.enabled;
            level = row.level;
            return true;
        }
    }
    return false;
}

utf_string GetLog4NetLevelName(bool enabled, std::uint64_t mask) {
    if (enabled) {
        for (std::uint64_t bit = 0x1; bit <= 0x10; bit <<= 1) {
            if (!(mask & bit)) continue;
            for (const auto& row : kLevelNames) {
                if (row.enabled && row.level == bit) return row.name;
            }
        }
    }
    return "OFF";
}

utf_string GetLogLevelText(std::uint64_t mask) {
    if ((mask & 0x1D) == 0x1D) return "all";
    if (mask & 0x1) return "verbose";
    if (mask & 0x2) return "debug";
    if (mask & 0x4) return "normal (info)";
    if (mask & 0x8) return "warning";
    if (mask & 0x10) return "error";
    return "";
}

// ---------------------------------------------------------------------------
// Settings banner

namespace {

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
    // A first gathering of the process facts logs under its own lock; making
    // them before taking the logger's lock keeps the two locks in one order.
    const LoggerSettingsHooks_t* hooks = settings_hooks();
    try {
        prepare_settings();
    } catch (const std::exception& e) {
        console(utf_string("Unexpected exception caught in logger::log_logsettings - ") + e.what() +
                "\r\n");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_process_base_name.empty()) return;

    struct depth_release {
        std::atomic<std::int64_t>& depth;
        ~depth_release() { depth.fetch_sub(1); }
    } release{m_banner_depth};
    if (m_banner_depth.fetch_add(1) > 0) {
        console("Reentrance detected in logger::log_logsettings\r\n");
        return;
    }

    utf_string text;
    try {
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

        if (hooks != nullptr && hooks->append_banner_rows != nullptr) {
            hooks->append_banner_rows(banner, get_process_id());
        }
        text = banner.str();
    } catch (const std::exception& e) {
        console(utf_string("Unexpected exception caught in logger::log_logsettings - ") + e.what() +
                "\r\n");
        return;
    }
    // The banner passes at every level its mask holds, and reports settings,
    // never a failure: it carries the most verbose of those levels, so that
    // a banner at INFO (0x1C) reads as information and not as an error. The
    // one text whose line ends stay: the rows are the logger's own, and the
    // host facts in them are the machine's, not a peer's.
    const std::uint64_t mostVerbose = level & (~level + 1);
    write(text.c_str(), mostVerbose, true, LineEnds::kept);
}

int& logger::routine_depth() noexcept {
    static thread_local int depth = 0;
    return depth;
}

}  // namespace ywCore
