#include "jobengine/records/JobResultInfo.h"

#include <algorithm>
#include <stdexcept>

#include "jobengine/records/SaturatingTime.h"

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
    return std::min(SaturatingAdd(CreationTime, ResultTTL),
                    SaturatingAdd(SaturatingAdd(now_datetime(), seconds), 10));
}

}  // namespace JobEngine
