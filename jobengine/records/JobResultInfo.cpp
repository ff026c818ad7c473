#include "jobengine/records/JobResultInfo.h"

#include <algorithm>
#include <stdexcept>

#include "jobengine/records/SaturatingTime.h"

namespace JobEngine {
namespace {

std::string ResultColumnText(const std::optional<std::string_view>& text, const char* column) {
    if (!text) throw std::invalid_argument(std::string("column ") + column + " is NULL");
    return std::string(*text);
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
    return std::min(expiry_time(), SaturatingAdd(SaturatingAdd(now, seconds), 10));
}

Datetime_t JobResultInfo::expiry_time() const {
    return SaturatingAdd(CreationTime, ResultTTL);
}

}  // namespace JobEngine
