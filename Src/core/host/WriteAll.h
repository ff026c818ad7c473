#pragma once
// Writing a whole buffer to a descriptor.
#include <cstddef>

namespace ywCore {

// Writes all the bytes, again after an interrupted or short write; true when
// every byte was written. Async-signal-safe.
bool WriteAll(int fd, const char* data, std::size_t size) noexcept;

}  // namespace ywCore
