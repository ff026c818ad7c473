#include "core/logging/LogFileRotation.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/errors/ErrorText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/DebugConsole.h"

namespace fs = boost::filesystem;

namespace ywCore {

namespace {

void rotation_console(const utf_string& text) {
    DebugConsole::instance()->Write(text.c_str(), false);
}

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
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

fs::path rotation_directory_of(const utf_string& process_base_name) {
    return fs::path(process_base_name).parent_path();
}

}  // namespace

LogFileSystem SystemLogFileSystem() {
    LogFileSystem fs;
    fs.create = &CreateLogFileExclusive;
    fs.rename = [](const utf_string& from, const utf_string& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
    };
    fs.remove = [](const utf_string& name) {
        if (::remove(name.c_str()) == 0 || errno == ENOENT) return std::error_code();
        return last_error();
    };
    fs.exists = [](const utf_string& name) {
        struct stat status;
        return ::lstat(name.c_str(), &status) == 0;
    };
    fs.is_file = [](const utf_string& name) {
        struct stat status;
        return ::lstat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    };
    return fs;
}

LogFileRotation::LogFileRotation(LogFileSystem fs) : m_fs(std::move(fs)), m_stream(m_fs.create) {}

utf_string LogFileRotation::make_logfile_name(const utf_string& process_base_name,
                                              std::int32_t index) {
    return (boost::format("%s.%'0'4d.log.txt") % process_base_name % index).str();
}

void LogFileRotation::close() {
    if (m_stream.is_open()) m_stream.close();
}

void LogFileRotation::create_directories(const utf_string& process_base_name) const {
    const fs::path directory = rotation_directory_of(process_base_name);
    if (directory.empty()) return;
    boost::system::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) {
        std::cerr << "Failed to create directories [" << directory.string() << "] error ["
                  << zv::FormatErrorCodeMessage(ec) << "]";
    }
}

void LogFileRotation::open_next(const LogFileNaming& naming, std::int32_t max_files,
                                bool write_through, const std::function<void()>& after_bom) {
    create_directories(naming.process_base_name);
    const utf_string& base = naming.process_base_name;
    std::set<utf_string> stuck;
    utf_string name;
    auto attempt = [&](const utf_string& candidate) {
        name = candidate;
        try {
            m_stream.open(name, write_through);
        } catch (const std::exception& e) {
            rotation_console("logger::open_logfile [" + name + "] caused an exception [" +
                             e.what() + "], will try next name..." + "\r\n");
        }
        return m_stream.is_open();
    };

    if (naming.unique_names) {
        for (std::int32_t tries = 0; tries < max_files; ++tries) {
            utf_string candidate;
            do {
                candidate = make_logfile_name(base, m_next_unique_index++);
            } while (m_fs.exists(candidate));
            if (attempt(candidate)) break;
            ++m_next_unique_index;
        }
    } else {
        std::vector<std::int32_t> usable = usable_numbers(base, max_files, stuck);
        // One shift per opening, whatever the attempts below meet.
        if (!usable.empty() && m_fs.exists(make_logfile_name(base, usable.front()))) {
            rename_file_for_backup(base, usable, stuck);
        }
        // The last usable number is kept for the next shift, unless it is
        // the only one.
        const std::size_t attempts = usable.size() > 1 ? usable.size() - 1 : usable.size();
        for (std::size_t i = 0; i < attempts; ++i) {
            if (attempt(make_logfile_name(base, usable[i]))) break;
        }
    }
    if (!m_stream.is_open()) throw std::runtime_error("unable to create new log file");

    m_newly_stuck.clear();
    for (const auto& entry : stuck) {
        if (m_stuck.count(entry) == 0) m_newly_stuck.push_back(entry);
    }
    m_stuck.swap(stuck);

    m_stream.write_bom();
    if (after_bom) after_bom();
    collect_logfile_history(naming, name);
    delete_files_over_limit(max_files);
    m_history.push_front(name);
    m_last_file = name;
}

void LogFileRotation::discard_current(const utf_string& name) {
    if (m_stream.is_open() || m_history.empty() || m_history.front() != name) return;
    // Only a file that is really gone leaves the history; one that stays
    // keeps its place and is rotated as before.
    const std::error_code removed = m_fs.remove(name);
    if (!removed) m_history.pop_front();
}

std::vector<utf_string> LogFileRotation::take_newly_stuck() {
    std::vector<utf_string> names;
    names.swap(m_newly_stuck);
    return names;
}

bool LogFileRotation::delete_old_logfile(const char* caller, const utf_string& name) {
    const std::error_code ec = m_fs.remove(name);
    if (!ec) return true;
    rotation_console(utf_string(caller) +
                     " - the maximum configured number of log files has been reached, but file " +
                     name + "] couldn't not be deleted. Error was [" + ec.message() + "]." +
                     "\r\n");
    return false;
}

std::vector<std::int32_t> LogFileRotation::usable_numbers(const utf_string& base,
                                                          std::int32_t max_files,
                                                          std::set<utf_string>& stuck) const {
    std::vector<std::int32_t> usable;
    for (std::int32_t n = 1; n <= max_files; ++n) {
        const utf_string name = make_logfile_name(base, n);
        // Only regular files are log files: anything else under a log file's
        // name is not this rotation's to move or delete.
        if (m_fs.exists(name) && !m_fs.is_file(name)) {
            stuck.insert(name);
        } else {
            usable.push_back(n);
        }
    }
    return usable;
}

bool LogFileRotation::rename_file_for_backup(const utf_string& base,
                                             std::vector<std::int32_t>& usable,
                                             std::set<utf_string>& stuck) {
    // The run of taken usable numbers from the first: it ends below a free
    // number, or at the last usable number, whose file then makes room. A
    // file there that cannot be deleted is stuck, and the run is looked at
    // again without it.
    std::size_t top = 0;
    for (;;) {
        if (usable.empty()) return false;
        top = 0;
        while (top + 1 < usable.size() && m_fs.exists(make_logfile_name(base, usable[top + 1]))) {
            ++top;
        }
        if (top + 1 < usable.size()) break;
        const utf_string last = make_logfile_name(base, usable[top]);
        if (delete_old_logfile("logger::rename_file_for_backup", last)) {
            if (top == 0) return true;  // the only usable number is free now
            --top;
            break;
        }
        stuck.insert(last);
        usable.pop_back();
    }
    for (std::size_t i = top + 1; i-- > 0;) {
        const utf_string from = make_logfile_name(base, usable[i]);
        const utf_string to = make_logfile_name(base, usable[i + 1]);
        const std::error_code ec = m_fs.rename(from, to);
        if (ec) {
            rotation_console("logger::rename_file_for_backup - could not rename [" + from +
                             "] to [" + to + "]. Error was [" + ec.message() + "]." + "\r\n");
            return false;
        }
        if (from == m_last_file) m_last_file = to;
    }
    return true;
}

void LogFileRotation::collect_logfile_history(const LogFileNaming& naming,
                                              const utf_string& current) {
    const fs::path directory = rotation_directory_of(naming.process_base_name);
    std::vector<std::pair<std::int64_t, utf_string>> found;
    se_exception_initializer walk_guard;
    try {
        std::unique_ptr<boost::regex> pattern;
        {
            se_exception_initializer guard;
            try {
                pattern = std::make_unique<boost::regex>(naming.history_pattern,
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
    m_history.clear();
    for (auto& entry : found) m_history.push_back(std::move(entry.second));
}

void LogFileRotation::delete_files_over_limit(std::int32_t max_files) {
    // The new file is one of the maximum. With room for more than one file,
    // the file just closed stays even when another process wrote newer ones.
    const bool spare_last = max_files > 1;
    auto oldest = m_history.end();
    while (m_history.size() >= static_cast<std::size_t>(max_files) && oldest != m_history.begin()) {
        --oldest;
        if (spare_last && boost::algorithm::iequals(*oldest, m_last_file)) continue;
        if (!delete_old_logfile("logger::open_logfile", *oldest)) break;
        oldest = m_history.erase(oldest);
    }
}

}  // namespace ywCore
