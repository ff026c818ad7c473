#pragma once
// The log files of one logger: how a file is named and numbered, the one
// shift of older files per opening, the history of files of the same base,
// and the open file itself.
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <system_error>
#include <vector>

#include "core/base/types.h"
#include "core/logging/logfile.h"

namespace ywCore {

// The file-system calls of the rotation. Tests replace entries to make one of
// them fail; the rotation never calls the system around this table.
struct LogFileSystem {
    // Creates a new file for writing (see CreateLogFileExclusive).
    LogFileCreate create;
    std::function<std::error_code(const utf_string& from, const utf_string& to)> rename;
    // Deletes a file (or an empty folder); a name that is already gone counts
    // as deleted.
    std::function<std::error_code(const utf_string& name)> remove;
    // Whether an entry of any type has the name (a dangling link included).
    std::function<bool(const utf_string& name)> exists;
    // Whether the name is a regular file (a link is not followed).
    std::function<bool(const utf_string& name)> is_file;
};

// The system's calls.
LogFileSystem SystemLogFileSystem();

// The names the logger computed from its base name.
struct LogFileNaming {
    // Every file name of this process starts with it.
    utf_string process_base_name;
    // Recognises the files of this base, of this and of other processes.
    utf_string history_pattern;
    // Process-unique names: a new file takes the next free number and no
    // file is ever renamed.
    bool unique_names = false;
};

class LogFileRotation {
public:
    explicit LogFileRotation(LogFileSystem fs = SystemLogFileSystem());
    LogFileRotation(const LogFileRotation&) = delete;
    LogFileRotation& operator=(const LogFileRotation&) = delete;

    // The file name of a number: base, ".", the number with at least four
    // digits, ".log.txt".
    static utf_string make_logfile_name(const utf_string& process_base_name, std::int32_t index);

    CLogStream& stream() { return m_stream; }
    bool is_open() const { return m_stream.is_open(); }
    void close();

    // Opens the next file and deletes what the count limit pushes out.
    //
    // Without unique names the new file is number 1: the files of this
    // process id are shifted up by one once, before the first attempt (the
    // file at the maximum number is deleted to make room); a failed attempt
    // takes the next number and never shifts again, so lines logged while no
    // file can be opened cost no older file. New files take numbers up to
    // the maximum minus one only, so that the next shift can always move the
    // file just closed up instead of deleting it, and every number stays
    // within 1..maximum. A name that is taken, by a file that could not be
    // shifted or by anything else, is never reused: the next number is tried.
    //
    // A number whose name is stuck (held by an entry that is not a regular
    // file, such as a folder, or by a file that cannot be deleted) is left
    // alone: the shift, the deletion and the attempts run over the other
    // numbers as if the stuck ones were not there, so with the maximum stuck
    // the oldest file below it is the one deleted. take_newly_stuck tells
    // the names that became stuck since the last opening.
    //
    // after_bom runs once the byte-order mark is written (the logger writes
    // its banner there). Throws std::runtime_error "unable to create new log
    // file" when no attempt succeeded.
    void open_next(const LogFileNaming& naming, std::int32_t max_files, bool write_through,
                   const std::function<void()>& after_bom = {});

    // Deletes the closed file opened last when it is the given one and
    // forgets it, so that the next opening takes its number again without
    // shifting the older files.
    void discard_current(const utf_string& name);

    // The names found stuck by the last successful opening that the opening
    // before it had not found stuck, in name order; each is handed out once.
    std::vector<utf_string> take_newly_stuck();

    // The file opened last, and the older files of the base, newest first.
    const std::deque<utf_string>& history() const { return m_history; }
    utf_string current_file() const { return m_history.empty() ? utf_string() : m_history.front(); }

private:
    void create_directories(const utf_string& process_base_name) const;
    // The numbers 1..max_files whose names are not stuck, in order; the
    // stuck names go to stuck.
    std::vector<std::int32_t> usable_numbers(const utf_string& base, std::int32_t max_files,
                                             std::set<utf_string>& stuck) const;
    // Moves the run of taken numbers that starts at the first usable number
    // up by one usable number, deleting the file at the last usable number
    // when the run reaches it. A file there that cannot be deleted becomes
    // stuck (it leaves usable and joins stuck) and the shift runs below it.
    // False when a file could not be renamed; the files above it have moved
    // then.
    bool rename_file_for_backup(const utf_string& base, std::vector<std::int32_t>& usable,
                                std::set<utf_string>& stuck);
    bool delete_old_logfile(const char* caller, const utf_string& name);
    void collect_logfile_history(const LogFileNaming& naming, const utf_string& current);
    // Deletes the oldest files of the history until the new file and the
    // history stay within the maximum. The file just closed is spared while
    // the maximum leaves room for it.
    void delete_files_over_limit(std::int32_t max_files);

    LogFileSystem m_fs;
    CLogStream m_stream;
    // The next number of the unique-name form; it only grows.
    std::int32_t m_next_unique_index = 1;
    std::deque<utf_string> m_history;
    // The file opened last, under its present name (a shift renames it).
    utf_string m_last_file;
    // The stuck names of the last successful opening.
    std::set<utf_string> m_stuck;
    std::vector<utf_string> m_newly_stuck;
};

}  // namespace ywCore
