#include "core/logging/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/errors/ErrorText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/UniqueFd.h"
#include "core/host/directories.h"
#include "core/logging/logger.h"

namespace fs = boost::filesystem;

namespace ywCore {

// ---------------------------------------------------------------------------
// CLogStream

namespace {

constexpr DWORD kInvalidHandle = 6;
// Lines collect in this much memory before they are written to the file.
constexpr std::size_t kFileBufferSize = 64 * 1024;

}  // namespace

int CreateLogFileExclusive(const utf_string& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd >= 0 ? fd : -errno;
}

// An output stream over a descriptor it owns.
class CLogStream::file_stream : public std::ostream {
public:
    explicit file_stream(int fd)
        : std::ostream(nullptr), m_buf(fd, std::ios_base::out, kFileBufferSize) {
        // The buffer takes the descriptor only when it could attach to it.
        if (!m_buf.is_open() && fd >= 0) ::close(fd);
        init(&m_buf);
    }

    bool is_open() const { return m_buf.is_open(); }
    bool close_file() { return m_buf.close() != nullptr; }

    std::int64_t written = 0;

private:
    __gnu_cxx::stdio_filebuf<char> m_buf;
};

CLogStream::CLogStream() : CLogStream(&CreateLogFileExclusive) {}

CLogStream::CLogStream(LogFileCreate create) : m_create(std::move(create)) {}

CLogStream::~CLogStream() {
    // Closing writes out what is buffered; a failure has nobody to tell.
    close();
}

void CLogStream::open(const utf_string& name, bool /*write_through*/) {
    close();
    m_name = name;
    // The descriptor is owned from the moment it exists: should the stream
    // not come into being, the owner closes it.
    UniqueFd created(m_create(name));
    m_stream = std::make_unique<file_stream>(created.get());
    created.release();  // the stream owns it now, or closed it
    if (!m_stream->is_open()) {
        throw w32_exception("Unable to open file handle in CLogStream, filename [" + name + "]",
                            kInvalidHandle);
    }
}

bool CLogStream::is_open() const {
    return m_stream && m_stream->is_open();
}

void CLogStream::fail(int error) {
    utf_string text = "Unable to write to file in CLogStream, filename [" + m_name + "]";
    if (error != 0) text += ", error [" + std::generic_category().message(error) + "]";
    close();
    throw w32_exception(text, kInvalidHandle);
}

void CLogStream::write(const utf_char* text) {
    if (text == nullptr) {
        if (m_stream) m_stream->setstate(std::ios_base::badbit);
        return;
    }
    write_bytes(text, std::strlen(text));
}

void CLogStream::write(const utf_string& text) {
    write_bytes(text.data(), text.size());
}

void CLogStream::write_bytes(const char* data, std::size_t size) {
    if (!is_open()) throw w32_exception("CLogStream file handle is not opened.", kInvalidHandle);
    // The buffer writes to the file when it fills; errno then tells why it
    // could not.
    errno = 0;
    m_stream->write(data, static_cast<std::streamsize>(size));
    if (!*m_stream) fail(errno);
    m_stream->written += static_cast<std::int64_t>(size);
}

std::int64_t CLogStream::get_size() const {
    if (!is_open()) {
        throw w32_exception("Cannot get file size, CLogStream file handle is not opened.",
                            kInvalidHandle);
    }
    return m_stream->written;
}

void CLogStream::write_bom() {
    write(utf_string("\xEF\xBB\xBF"));
}

void CLogStream::flush() {
    if (!is_open()) return;
    errno = 0;
    m_stream->flush();
    if (!*m_stream) fail(errno);
}

void CLogStream::close() {
    if (is_open() && !m_stream->close_file()) m_stream->setstate(std::ios_base::failbit);
}

bool CLogStream::good() const {
    return m_stream && m_stream->good();
}

// ---------------------------------------------------------------------------
// Naming

namespace {

void console(const utf_string& text) {
    DebugConsole::instance()->Write(text.c_str(), false);
}

// Holds back the lines that the lock holder would log while it computes
// names or opens a file; it restores the previous state on every exit.
class hold_logging {
public:
    explicit hold_logging(std::int32_t& depth) : m_depth(depth) { ++m_depth; }
    ~hold_logging() { --m_depth; }
    hold_logging(const hold_logging&) = delete;
    hold_logging& operator=(const hold_logging&) = delete;

private:
    std::int32_t& m_depth;
};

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

// Whether any file-system entry (of any type, a dangling link included) has
// this name.
// Deletes a log file that the count limit pushes out; a failure is reported
// on the console and leaves the file where it is.
bool delete_old_logfile(const char* caller, const utf_string& name) {
    boost::system::error_code ec;
    fs::remove(name, ec);
    if (!ec) return true;
    console(utf_string(caller) +
            " - the maximum configured number of log files has been reached, but file " + name +
            "] couldn't not be deleted. Error was [" + ec.message() + "]." + "\r\n");
    return false;
}

bool entry_exists(const utf_string& name) {
    boost::system::error_code ec;
    return fs::exists(fs::symlink_status(name, ec));
}

// The last modification time in nanoseconds. Whole seconds would leave the
// order of files written within one second to the directory's order, and the
// newer of two such files could be deleted before the older one.
std::int64_t modification_time(const utf_string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        throw fs::filesystem_error(
            "cannot read modification time", path,
            boost::system::error_code(errno, boost::system::system_category()));
    }
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

fs::path directory_of(const utf_string& process_base_name) {
    return fs::path(process_base_name).parent_path();
}

}  // namespace

void logger::save_base_filename(const utf_char* base_name) {
    hold_logging hold(m_hold_depth);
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
        console("logger::save_base_filename history pattern: " + m_history_pattern + "\r\n" +
                "logger::save_base_filename base name: " + m_process_base_name + "\r\n");
    } catch (const std::exception& e) {
        console(utf_string("logger::save_base_filename caused an exception [") + e.what() +
                "], will re-throw" + "\r\n");
        throw;
    }
}

void logger::set_base_filename(const utf_char* base_name) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    hold_logging hold(m_hold_depth);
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
    console("logger::set_base_filename_impl - base log filename\r\n" + base_name + "\r\n");
    close_logfile();
    save_base_filename(base_name.c_str());
}

utf_string logger::make_logfile_name(std::int32_t index) const {
    return (boost::format("%s.%'0'4d.log.txt") % m_process_base_name % index).str();
}

// ---------------------------------------------------------------------------
// Writing and rotation

void logger::close_logfile() {
    if (m_logfile && m_logfile->is_open()) m_logfile->close();
}

void logger::write_to_file(const utf_string& line) {
    try {
        if (!m_logfile->is_open()) {
            open_logfile(line.find("ZV Logger initialized") == utf_string::npos);
        }
        m_logfile->write(line);
        if (m_logfile->get_size() > m_max_filesize) {
            console(
                "logger::write_to_file - current log file has reached the maximum size, "
                "closing...\r\n");
            m_logfile->close();
        }
    } catch (const std::exception& e) {
        console(utf_string("logger::write_to_file caused an exception [") + e.what() +
                "], will re-throw" + "\r\n");
        throw;
    }
}

void logger::open_logfile(bool write_banner) {
    try {
        const fs::path directory = directory_of(m_process_base_name);
        if (!directory.empty()) {
            boost::system::error_code ec;
            fs::create_directories(directory, ec);
            if (ec) {
                std::cerr << "Failed to create directories [" << directory.string() << "] error ["
                          << zv::FormatErrorCodeMessage(ec) << "]";
            }
        }

        const bool unique_names = (get_log_options() & option_unique_names) != 0;
        const bool write_through = (get_log_options() & option_write_through) != 0;
        utf_string name;
        for (std::int32_t attempt = 0; attempt < m_max_files && !m_logfile->is_open(); ++attempt) {
            try {
                if (unique_names) {
                    do {
                        name = make_logfile_name(m_next_file_index++);
                    } while (entry_exists(name));
                } else {
                    name = make_logfile_name(m_next_file_index);
                    if (entry_exists(name)) {
                        rename_file_for_backup(m_next_file_index);
                        // A file that could not be shifted away keeps its
                        // lines: the next free index is taken instead of
                        // cutting that file to length zero.
                        while (entry_exists(name)) name = make_logfile_name(++m_next_file_index);
                    }
                }
                m_logfile->open(name, write_through);
            } catch (const std::exception& e) {
                console("logger::open_logfile [" + name + "] caused an exception [" + e.what() +
                        "], will try next name..." + "\r\n");
            }
            if (!m_logfile->is_open()) ++m_next_file_index;
        }
        if (!m_logfile->is_open()) throw std::runtime_error("unable to create new log file");

        m_logfile->write_bom();
        if (write_banner) log_logsettings("open log file", get_log_levels());
        collect_logfile_history(name);

        while (!m_file_history.empty() &&
               m_file_history.size() >= static_cast<std::size_t>(m_max_files)) {
            if (!delete_old_logfile("logger::open_logfile", m_file_history.back())) break;
            m_file_history.pop_back();
        }
        m_file_history.push_front(name);
    } catch (const std::exception& e) {
        console(utf_string("logger::open_logfile caused an exception [") + e.what() +
                "], will re-throw" + "\r\n");
        throw;
    }
}

bool logger::rename_file_for_backup(std::int32_t index) {
    const utf_string from = make_logfile_name(index);
    if (static_cast<std::int64_t>(index) + 1 > m_max_files) {
        return delete_old_logfile("logger::rename_file_for_backup", from);
    }
    const utf_string to = make_logfile_name(index + 1);
    if (entry_exists(to) && !rename_file_for_backup(index + 1)) return false;
    boost::system::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
        console("logger::rename_file_for_backup - could not rename [" + from + "] to [" + to +
                "]. Error was [" + ec.message() + "]." + "\r\n");
        return false;
    }
    return true;
}

void logger::collect_logfile_history(const utf_string& current) {
    const fs::path directory = directory_of(m_process_base_name);
    std::vector<std::pair<std::int64_t, utf_string>> found;
    se_exception_initializer walk_guard;
    try {
        std::unique_ptr<boost::regex> pattern;
        {
            se_exception_initializer guard;
            try {
                pattern = std::make_unique<boost::regex>(m_history_pattern,
                                                         boost::regex::perl | boost::regex::icase);
            } catch (...) {
                guard.HandleCurrentException("Src/ywcore/logger", 1354);
            }
        }
        const fs::path walk = directory.empty() ? fs::path(".") : directory;
        for (fs::directory_iterator it(walk), end; pattern && it != end; ++it) {
            se_exception_initializer guard;
            try {
                if (!fs::is_regular_file(it->status())) continue;
                const utf_string file = it->path().filename().string();
                const utf_string full = (directory / file).string();
                if (!boost::regex_match(file, *pattern)) continue;
                if (boost::algorithm::iequals(full, current)) continue;
                found.emplace_back(modification_time(it->path().string()), full);
            } catch (...) {
                guard.HandleCurrentException("Src/ywcore/logger", 1354);
            }
        }
    } catch (...) {
        walk_guard.HandleCurrentException("Src/ywcore/logger", 1361);
        return;
    }
    // Newest first; of equal times the one found later first.
    std::reverse(found.begin(), found.end());
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    m_file_history.clear();
    for (auto& entry : found) m_file_history.push_back(std::move(entry.second));
}

}  // namespace ywCore
