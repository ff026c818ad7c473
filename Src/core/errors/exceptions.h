#pragma once
// The core exception classes: a runtime error with a 64-bit code, and a
// failed system call with its error number.
#include <stdexcept>

#include "core/base/types.h"

// A runtime error that carries a 64-bit error code.
class ywException : public std::runtime_error {
public:
    ywException(DWORD code, const utf_string& message)
        : std::runtime_error(message), m_code(code) {}
    ywException(DWORD code, const utf_char* message)
        : std::runtime_error(message ? message : ""), m_code(code) {}

    DWORD GetErrorCode() const noexcept { return m_code; }

private:
    DWORD m_code;
};

// A runtime error that carries a system error number; the guard reads only
// its low 32 bits.
class w32_exception : public std::runtime_error {
public:
    w32_exception(const utf_string& message, DWORD code)
        : std::runtime_error(message), m_code(code) {}
    w32_exception(const utf_char* message, DWORD code)
        : std::runtime_error(message ? message : ""), m_code(code) {}

    DWORD GetErrorCode() const noexcept { return m_code; }

private:
    DWORD m_code;
};

namespace ywCore {

// "Error Code: 0x<hex> (<dec>). Error Message: <unavailable>." unless the
// code names a system error number, in which case the system's text for it.
utf_string GetErrorMessage(DWORD code);

}  // namespace ywCore
