#pragma once
// The outcome of the store's update, remove and clear operations.
#include <cstdint>
#include <string>

namespace JobEngine {

struct DALStatus {
    static constexpr std::int32_t kSuccess = 0;
    static constexpr std::int32_t kNotFound = 1;
    static constexpr std::int32_t kFailure = 2;

    std::int32_t code = kSuccess;
    // Empty on success; the not-found text for code 1; the caught error's
    // text for code 2 after an exception.
    std::string message;
};

}  // namespace JobEngine
