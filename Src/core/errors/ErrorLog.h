#pragma once
// Where the error-handling code writes its log lines. The exception guard
// and the release guards sit below the logger, so they write through this
// small sink, which the process logger connects when it is created. Until
// then there is no enabled logger, so nothing would be written anyway.
#include <cstdint>

#include "core/base/types.h"

namespace ywCore {

struct ErrorLogSink_t {
    // Whether a line of the level would be written.
    bool (*enabled)(std::uint64_t level);
    // Writes one line of the level; the text starts with the log site.
    void (*write)(std::uint64_t level, const utf_string& text);
};

// Installs the sink (a null pointer disconnects it); the object must live
// for the rest of the process.
void SetErrorLogSink(const ErrorLogSink_t* sink) noexcept;

// Writes site + " - " + text at the level when the sink is connected and
// the level is enabled.
void WriteErrorLog(std::uint64_t level, const char* site, const utf_string& text);

// Tells whether WriteErrorLog would write a line of the level.
bool IsErrorLogEnabled(std::uint64_t level) noexcept;

}  // namespace ywCore
