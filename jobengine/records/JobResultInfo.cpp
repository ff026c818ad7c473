#include "jobengine/records/JobResultInfo.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace JobEngine {
namespace {

std::string ResultColumnText(const char* text, const char* column) {
    if (text == nullptr) throw std::invalid_argument(std::string("column ") + column + " is NULL");
    return text;
}

}  // namespace

JobResultInfo::JobResultInfo(const JobResultRow& row)
    : JobId(zv::uuid::FromText(ResultColumnText(row.JobId, "JobId"))),
      ExecId(zv::uuid::FromText(ResultColumnText(row.ExecId, "ExecId"))),
      Results(ResultColumnText(row.Results, "Results")),
      CreationTime(row.CreationTime),
      ResultTTL(row.ResultTTL) {}

Datetime_t JobResultInfo::next_retransmit_time(std::int64_t seconds) const {
    return next_retransmit_time(seconds, now_datetime());
}

Datetime_t JobResultInfo::next_retransmit_time(std::int64_t seconds, Datetime_t now) const {
    return std::min(expiry_time(), saturating_add(saturating_add(now, seconds), 10));
}

Datetime_t JobResultInfo::expiry_time() const {
    return saturating_add(CreationTime, ResultTTL);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

}  // namespace JobEngine
