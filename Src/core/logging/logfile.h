#pragma once
// The open log file of the process logger.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/base/types.h"

namespace ywCore {

// Creates a log file for writing: the descriptor, or minus the error number.
using LogFileCreate = std::function<int(const utf_string& name)>;

// Creates a new file, never an existing name: O_CREAT|O_EXCL|O_NOFOLLOW, so
// that neither an older file nor a link planted under the name is cut or
// written through; close-on-exec, so programs the process starts never
// inherit the log file.
int CreateLogFileExclusive(const utf_string& name);

// One log file opened for writing. Lines are buffered in the process and
// reach the file when the buffer fills, on flush() and on close().
class CLogStream {
public:
    CLogStream();
    // Files are created through the given function (tests put failures in).
    explicit CLogStream(LogFileCreate create);
    ~CLogStream();
    CLogStream(const CLogStream&) = delete;
    CLogStream& operator=(const CLogStream&) = delete;

    // Creates the file, closing the file open before. Throws w32_exception
    // (6) when the file cannot be created, also when the name is taken. The
    // write-through flag does not change how the file is written.
    void open(const utf_string& name, bool write_through);
    bool is_open() const;
    // Throws w32_exception (6) when no file is open; a null text puts the
    // stream into its bad state. A write that fails (disk full, file size
    // limit) closes the file and throws w32_exception (6): the lines that
    // follow would be lost without a word otherwise.
    void write(const utf_char* text);
    void write(const utf_string& text);
    // Bytes written since the file was opened, buffered ones included.
    // Throws w32_exception (6) when no file is open.
    std::int64_t get_size() const;
    void write_bom();
    // Writes the buffered lines out. A failure closes the file and throws
    // w32_exception (6), as a failed write does.
    void flush();
    void close();
    // The stream's state: false after a failed write or close.
    bool good() const;

private:
    class file_stream;
    void write_bytes(const char* data, std::size_t size);
    // Closes the file after a failed write or flush and throws.
    [[noreturn]] void fail(int error);

    LogFileCreate m_create;
    std::unique_ptr<file_stream> m_stream;
    utf_string m_name;
};

}  // namespace ywCore
