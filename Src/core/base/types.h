#pragma once
// Scalar types and constants shared by every library of the system.
#include <cstdint>
#include <string>

using DWORD = unsigned long;  // 64 bits on every supported platform
using HRESULT = long;
using BOOL = bool;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
static_assert(sizeof(DWORD) == 8, "DWORD must be 64 bits wide");

namespace PortingUtilities {
namespace utfstrings {
using utf_char = char;  // one byte of UTF-8 text
using utf_string = std::string;
}  // namespace utfstrings
}  // namespace PortingUtilities

using PortingUtilities::utfstrings::utf_char;
using PortingUtilities::utfstrings::utf_string;

// Time-outs are milliseconds; only this exact value means "no limit".
constexpr DWORD INFINITE = 0xFFFFFFFFUL;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFUL;
// All 64 bits set: a different value from WAIT_FAILED and INFINITE.
constexpr DWORD DWORD_ALL_BITS = ~static_cast<DWORD>(0);

// Error codes that cross component boundaries.
constexpr DWORD ZV_OK = 0;
constexpr DWORD ZV_EIO = 5;
constexpr DWORD ZV_EBADF = 9;
constexpr DWORD ZV_EINVAL = 22;
