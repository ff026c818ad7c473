#pragma once
// The process id type that process waits, child records and process
// creation share.
#include <sys/types.h>

#include <cstdint>
#include <type_traits>

namespace zv {

using pid_t = ::pid_t;
static_assert(std::is_same<pid_t, std::int32_t>::value, "a process id is a signed 32-bit number");

}  // namespace zv
