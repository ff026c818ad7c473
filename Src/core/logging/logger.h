#pragma once
// The process logger: level test, line format, filters, console sink, log
// file and sink callback.
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/ControlCharacters.h"
#include "core/base/singleton.h"
#include "core/base/types.h"
#include "core/logging/DebugConsole.h"

namespace ywCore {

class LogFileRotation;

// What the logger takes from the process settings, which sit above it: the
// host rows of its settings banner and the expansion of well-known path
// variables in log file names. The logger set-up of the process connects
// them; without them the banner holds only the logger's own rows and file
// names are taken as given.
struct LoggerSettingsHooks_t {
    // Gathers the process facts the banner reads. Called before the logger
    // takes its lock, since a first gathering logs under its own lock.
    void (*prepare)();
    // Appends the banner rows from the process id row on.
    void (*append_banner_rows)(std::ostream& banner, std::uint64_t pid);
    // Expands well-known variables in a log file path.
    utf_string (*resolve_path)(const utf_string& path);
};

class logger : public singleton<logger> {
public:
    enum log_levels : std::uint64_t {
        verbose = 0x1,
        debug = 0x2,
        info = 0x4,
        warning = 0x8,
        error = 0x10,
    };
    enum log_options : std::uint64_t {
        option_file = 0x1,
        option_console = 0x2,
        option_unique_names = 0x4,
        option_program_path = 0x8,
        option_write_through = 0x10000,
    };

    // The level a log site writes at: while the calling thread does routine
    // work (a liveness ping and its answer), info lines are verbose ones, so
    // that a process that only answers pings writes nothing at info.
    static std::uint64_t site_level(std::uint64_t level) noexcept {
        return level == info && routine_depth() > 0 ? verbose : level;
    }
    // How many routine scopes the calling thread is in.
    static int& routine_depth() noexcept;

    using sink_callback_t = void (*)(const utf_char* text, std::uint64_t level, bool formatted);
    using sink_dispatcher_t = void (*)(sink_callback_t callback, const utf_char* text,
                                       std::uint64_t level, std::uint64_t context);

    virtual ~logger();

    // Logging.
    bool is_level_enabled(std::uint64_t level) const noexcept {
        if (!m_enabled.load(std::memory_order_relaxed)) return false;
        return level_passes(level, m_levels.load(std::memory_order_relaxed));
    }
    static bool level_passes(std::uint64_t level, std::uint64_t mask) noexcept {
        return ((level & 0x1) && (mask & 0x1)) || ((level & 0x2) && (mask & 0x3)) ||
               ((level & 0x4) && (mask & 0x7)) || ((level & 0x8) && (mask & 0xF)) ||
               ((level & 0x10) && (mask & 0x1F));
    }
    // Every call writes one line: control characters in the text (line ends
    // included; tab is kept) become "?", so that text from outside can never
    // start a line of its own, and line ends at the very end of the text are
    // dropped in favour of the line's own.
    void log_message(std::uint64_t level, const utf_char* text, bool force);
    void log_message(std::uint64_t level, const wchar_t* text, bool force);
    void flush();
    // Remembers the first error line logged from now on (its text after the
    // log-site prefix), until take_first_error hands it out and stops: a
    // start that fails can then show what failed first.
    void watch_first_error();
    utf_string take_first_error();

    // Queries.
    bool is_enabled() const noexcept { return m_enabled.load(std::memory_order_relaxed) != 0; }
    std::uint64_t get_log_levels() const noexcept {
        return m_levels.load(std::memory_order_relaxed);
    }
    std::uint64_t get_log_options() const noexcept {
        return m_options.load(std::memory_order_relaxed);
    }
    std::uint64_t get_effective_level(std::uint64_t level) const noexcept;
    std::int32_t get_max_logfiles_per_process();
    std::int64_t get_max_filesize();  // whole MB
    utf_string get_base_filename();
    utf_string get_process_base_filename();
    utf_string get_current_logfile();

    // The process id shown in every line; settable for a forked daemon.
    std::uint64_t get_process_id() const noexcept { return m_pid.load(std::memory_order_relaxed); }
    void set_process_id(std::uint64_t pid) noexcept { m_pid.store(pid, std::memory_order_relaxed); }

    // Settings.
    void set_enabled(bool enabled);
    void set_log_levels(std::uint64_t levels);
    void set_log_options(std::uint64_t options);
    void set_max_logfiles_per_process(std::int32_t count);
    void set_max_filesize(std::int32_t megabytes);
    void clear_include_filters();
    void clear_exclude_filters();
    void add_include_filter(const utf_string& filter);
    void add_exclude_filter(const utf_string& filter);
    void set_base_filename(const utf_char* base_name);

    // Initialising.
    void initialize(const utf_char* base_name);
    void initialize(std::uint64_t options, std::uint64_t levels, std::int32_t max_filesize_mb,
                    std::int32_t max_files, const utf_char* base_name);

    // Listeners and sink.
    std::int32_t add_enabled_callback(std::function<void()> callback);
    void remove_enabled_callback(std::int32_t id);
    void set_log_callback(sink_callback_t callback, bool pass_formatted_line);
    void set_log_callback_dispatcher(sink_dispatcher_t dispatcher, std::uint64_t context);

    // Writes the settings banner, when a message of the level passes.
    void log_logsettings(const utf_string& message, std::uint64_t level);
    // Connects (or, with a null pointer, disconnects) the settings hooks; the
    // object must live for the rest of the process.
    static void set_settings_hooks(const LoggerSettingsHooks_t* hooks) noexcept;

    std::recursive_mutex& lock() { return m_lock; }

protected:
    logger();
    friend class singleton<logger>;

private:
    // `LineEnds::kept` is for the settings banner only, whose rows are the
    // logger's own text; other control characters are replaced in both forms.
    void write(const utf_char* text, std::uint64_t level, bool force,
               LineEnds line_ends = LineEnds::replaced);
    // Appends the time, process, thread and level part of a line to out.
    void format_line_prefix(std::uint64_t level, utf_string& out) const;
    bool filters_pass(const utf_string& line) const;
    void notify_enabled_callbacks();
    static const LoggerSettingsHooks_t* settings_hooks() noexcept;
    static void prepare_settings();

    // Log files (naming; the rotation does the rest).
    void write_to_file(const utf_string& line);
    void save_base_filename(const utf_char* base_name);
    void set_base_filename_impl(const utf_string& base_name);
    void open_logfile(bool write_banner);
    void close_logfile();

    // While one lives, the lines that the lock holder logs itself are
    // dropped, not written and not kept for later: it is computing the names
    // of the log files, and a line must not open a file under half-made
    // names. Other threads wait for the lock meanwhile, so their lines are
    // written once it is released.
    class own_lines_dropped {
    public:
        explicit own_lines_dropped(logger& owner);
        ~own_lines_dropped();
        own_lines_dropped(const own_lines_dropped&) = delete;
        own_lines_dropped& operator=(const own_lines_dropped&) = delete;

    private:
        logger& m_owner;
    };

    std::atomic<std::uint64_t> m_levels{0x4};
    std::atomic<std::uint64_t> m_options{0};
    std::atomic<std::uint64_t> m_enabled{0};
    std::atomic<std::int64_t> m_banner_depth{0};
    std::atomic<std::int64_t> m_write_depth{0};
    // Live own_lines_dropped guards of the lock holder.
    std::int32_t m_own_lines_dropped = 0;
    // One line buffer per nesting level of write(), reused from line to
    // line so that an accepted line costs no allocation; beside each, the
    // buffer for a text whose control characters had to be replaced.
    utf_string m_line_buffers[3];
    utf_string m_text_buffers[3];
    std::int32_t m_max_files = 10;
    std::int64_t m_max_filesize = 0xF00000;
    std::vector<utf_string> m_include_filters;
    std::vector<utf_string> m_exclude_filters;
    std::atomic<std::uint64_t> m_pid{0};
    std::unique_ptr<LogFileRotation> m_files;
    utf_string m_process_base_name;
    utf_string m_history_pattern;
    // Under the lock: the file opened last while no line of its own has
    // reached it yet.
    utf_string m_file_without_line;
    // Under the lock.
    bool m_watch_first_error = false;
    utf_string m_first_error;
    std::atomic<sink_callback_t> m_sink{nullptr};
    std::atomic<std::uint64_t> m_pass_formatted{0};
    std::atomic<std::uint64_t> m_dispatcher_context{0};
    std::atomic<sink_dispatcher_t> m_dispatcher{nullptr};
    std::vector<std::pair<std::int32_t, std::function<void()>>> m_enabled_callbacks;
    std::int32_t m_last_callback_id = 0;
    utf_string m_base_name;
    std::recursive_mutex m_lock;
};

void LogInfo(const utf_string& text);
void LogInfo(const std::wstring& text);
void LogVerbose(const utf_string& text);
void LogVerbose(const std::wstring& text);

// Level names used by configuration texts.
bool ParseLog4NetLevelName(const utf_string& name, bool& enabled, std::uint64_t& level);
utf_string GetLog4NetLevelName(bool enabled, std::uint64_t mask);
utf_string GetLogLevelText(std::uint64_t mask);

namespace detail {
// Length of the line prefix written by FormatLinePrefix for the longest tag
// and numbers of up to 20 digits; a buffer of this size always suffices.
constexpr std::size_t kLinePrefixMax = 96;
// Writes "yy/mm/dd HH:MM:SS.mmm PID: pppp TID: tttt [TAG] " for the given
// wall-clock time (local time), process id and thread id; returns its length.
// Throws std::runtime_error when the time cannot be converted to local time.
std::size_t FormatLinePrefix(char* out, const timeval& now, std::uint64_t pid, std::uint32_t tid,
                             std::uint64_t level);
// The tag of a level: "[ERROR]", "[WARN]", "[INFO]", "[VERB]" or "[UNKNOWN]".
const char* LevelTag(std::uint64_t level) noexcept;
}  // namespace detail

// Routine work on the calling thread while it lives (when on is true): its
// info lines are written at verbose.
class RoutineLogScope {
public:
    explicit RoutineLogScope(bool on = true) noexcept : m_on(on) {
        if (m_on) ++logger::routine_depth();
    }
    ~RoutineLogScope() {
        if (m_on) --logger::routine_depth();
    }
    RoutineLogScope(const RoutineLogScope&) = delete;
    RoutineLogScope& operator=(const RoutineLogScope&) = delete;

private:
    const bool m_on;
};

}  // namespace ywCore
