#include "jobengine/records/ScheduledJob.h"

#include <exception>

#include "core/errors/BasicException.h"
#include "core/logging/logsite.h"
#include "jobengine/records/JsonValues.h"

namespace JobEngine {

ScheduledJob ScheduledJob::from_json(const zv::rjson& object) {
    if (!object.is_object()) throw zv::basic_exception<std::string>("Not an object");
    ScheduledJob job;
    if (object.has("FUIW")) job.FUIW = object.at("FUIW").to_bool();
    // A time reading as 0 is the peer's "no value" and keeps the default.
    if (object.has("Start")) {
        const Datetime_t start = json_get_datetime(object, "Start");
        if (start != 0) job.Start = start;
    }
    if (object.has("End")) {
        const Datetime_t end = json_get_datetime(object, "End");
        if (end != 0) job.End = end;
    }
    if (object.has("Frequency")) job.Frequency = json_get_duration(object, "Frequency");
    const zv::rjson description = object.at("Job");
    if (!description.is_null()) job.Job = JobDescription::from_json(description);
    job.NotificationAddress = object.at("NotificationAddress").to_string();
    if (object.has("RunAtTime")) job.RunAtTime = json_get_datetime(object, "RunAtTime");
    if (object.has("State")) job.State = object.at("State").to_string();
    if (object.has("IsOneShot")) job.IsOneShot = object.at("IsOneShot").to_bool();
    if (object.has("InitialWait")) job.InitialWait = json_get_duration(object, "InitialWait");
    if (object.has("CronExpression")) job.CronExpression = object.at("CronExpression").to_string();
    if (object.has("RunOnce")) job.RunOnce = object.at("RunOnce").to_bool();
    if (object.has("TimeZone")) job.TimeZone = object.at("TimeZone").to_string();
    return job;
}

zv::rjson ScheduledJob::to_json(const ScheduledJob& job) {
    zv::rjson object = zv::rjson::object();
    object.add("FUIW", job.FUIW)
        .add("Start", to_iso_text(job.Start))
        .add("End", to_iso_text(job.End))
        .add("Frequency", duration_to_text(job.Frequency))
        .add("Job", JobDescription::to_json(job.Job))
        .add("NotificationAddress", job.NotificationAddress)
        .add("RunAtTime", to_iso_text(job.RunAtTime))
        .add("State", job.State)
        .add("IsOneShot", job.IsOneShot)
        .add("InitialWait", duration_to_text(job.InitialWait))
        .add("CronExpression", job.CronExpression)
        .add("RunOnce", job.RunOnce)
        .add("TimeZone", job.TimeZone);
    return object;
}

std::string ScheduledJob::log_str() const {
    try {
        zv::rjson object = to_json(*this);
        zv::rjson description = object.at("Job");
        JobDescription::remove_credentials(description);
        return object.write();
    } catch (const std::exception& error) {
        const std::string text = std::string("Unexpected serialization exception: ") + error.what();
        YW_LOG_ERROR << text;
        return text;
    }
}

}  // namespace JobEngine
