#pragma once
// Sums of times and durations that the server gives: a value near the
// 64-bit limits stops at the limit instead of wrapping round (which would
// also be undefined behaviour).
#include <cstdint>
#include <limits>

namespace JobEngine {

inline std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

}  // namespace JobEngine
