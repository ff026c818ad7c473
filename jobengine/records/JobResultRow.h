#pragma once
// One row of the result table as the store reads it: the texts point into
// the statement's current row (null for a NULL column).
#include <cstdint>

namespace JobEngine {

struct JobResultRow {
    const char* ExecId = nullptr;
    const char* JobId = nullptr;
    std::int64_t CreationTime = 0;
    std::int64_t ResultTTL = 0;
    const char* Results = nullptr;
};

}  // namespace JobEngine
