#pragma once
// One row of the result table as the store reads it: the texts point into
// the statement's current row (nothing for a NULL column).
#include <cstdint>
#include <optional>
#include <string_view>

namespace JobEngine {

struct JobResultRow {
    std::optional<std::string_view> ExecId;
    std::optional<std::string_view> JobId;
    std::int64_t CreationTime = 0;
    std::int64_t ResultTTL = 0;
    std::optional<std::string_view> Results;
};

}  // namespace JobEngine
