#include "jobengine/records/ScheduledJobInfo.h"

#include <stdexcept>
#include <string>

namespace JobEngine {
namespace {

std::string RequiredText(const std::optional<std::string_view>& text, const char* column) {
    if (!text) throw std::invalid_argument(std::string("column ") + column + " is NULL");
    return std::string(*text);
}

}  // namespace

ScheduledJobInfo::ScheduledJobInfo(const ScheduledJobRow& row)
    : JobID(zv::uuid::FromText(RequiredText(row.JobID, "JobID"))),
      LastExecution(row.LastExecution),
      NextExecution(row.NextExecution) {
    job.Start = row.Start;
    job.End = row.End;
    job.Frequency = row.Frequency;
    job.NotificationAddress = RequiredText(row.NotificationAddress, "NotificationAddress");
    job.State = RequiredText(row.State, "State");
    job.CronExpression = RequiredText(row.CronExpression, "CronExpression");
    job.TimeZone = RequiredText(row.TimeZone, "TimeZone");
    job.IsOneShot = row.OneShot;
    job.InitialWait = row.Delay;
    job.RunOnce = row.RunOnce;
    if (row.JobDescription == nullptr) throw std::invalid_argument("column JobDescription is NULL");
    job.Job = JobDescription::from_job_detail_json(*row.JobDescription);
}

}  // namespace JobEngine
