#pragma once
// The open log file of the process logger.
#include <cstdint>
#include <memory>

#include "core/base/types.h"

namespace ywCore {

// One log file opened for writing. Lines are buffered in the process and
// reach the file when the buffer fills, on flush() and on close().
class CLogStream {
public:
    CLogStream();
    ~CLogStream();
    CLogStream(const CLogStream&) = delete;
    CLogStream& operator=(const CLogStream&) = delete;

    // Opens the file from its start (an existing file is cut to length 0),
    // closing the file open before. Throws w32_exception (6) when the file
    // cannot be opened. The write-through flag does not change how the file
    // is written.
    void open(const utf_string& name, bool write_through);
    bool is_open() const;
    // Throws w32_exception (6) when no file was ever opened; a null text puts
    // the stream into its bad state.
    void write(const utf_char* text);
    void write(const utf_string& text);
    // Bytes written since the file was opened, buffered ones included.
    // Throws w32_exception (6) when no file is open.
    std::int64_t get_size() const;
    void write_bom();
    void flush();
    void close();
    // The stream's state: false after a failed write or close.
    bool good() const;

private:
    class file_stream;
    std::unique_ptr<file_stream> m_stream;
};

}  // namespace ywCore
