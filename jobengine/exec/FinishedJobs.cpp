#include "jobengine/exec/FinishedJobs.h"

#include "core/text/codecs.h"
#include "core/text/rjson.h"
#include "jobengine/records/JsonValues.h"

namespace JobEngine {

namespace {

// RapidJSON's writer into a string.
struct StringOutput {
    using Ch = char;
    explicit StringOutput(std::string& target) : text(target) {}
    void Put(char c) { text.push_back(c); }
    void Flush() {}
    std::string& text;
};

using TextWriter = rapidjson::Writer<StringOutput, rapidjson::UTF8<char>, rapidjson::UTF8<char>,
                                     rapidjson::CrtAllocator>;

void WriteString(TextWriter& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void WriteMember(TextWriter& writer, const char* name, const std::string& text) {
    writer.Key(name);
    WriteString(writer, text);
}

}  // namespace

std::string finished_job_state_name(FinishedJobState state) {
    switch (state) {
        case FinishedJobState::Finished:
            return "Finished";
        case FinishedJobState::Canceled:
            return "Canceled";
        case FinishedJobState::Running:
            return "Running";
        case FinishedJobState::Failed:
            break;
    }
    return "Failed";
}

FinishedJobState finished_job_state_from_name(const std::string& name) {
    if (name == "Finished") return FinishedJobState::Finished;
    if (name == "Canceled") return FinishedJobState::Canceled;
    if (name == "Running") return FinishedJobState::Running;
    return FinishedJobState::Failed;
}

zv::rjson FinishedJobResult::SerializeToJson(const FinishedJobResult& result) {
    zv::rjson object = zv::rjson::object();
    object.add("JobId", zv::uuid::to_string(result.JobId))
        .add("State", finished_job_state_name(result.State))
        .add("Output", result.Output);
    zv::rjson error = object.get_or_add("Error");
    if (!result.Error.empty()) error.set_string(result.Error);
    object.add("IsResultStreamed", result.IsResultStreamed)
        .add("ResultContent", result.ResultContent);
    return object;
}

FinishedJobResult FinishedJobResult::deserializeFromJson(const zv::rjson& object) {
    FinishedJobResult result;
    result.JobId = json_get_uuid(object, "JobId");
    result.State = finished_job_state_from_name(object.at("State").to_string());
    result.Output = object.at("Output").to_string();
    result.Error = object.at("Error").to_string();
    result.IsResultStreamed = object.at("IsResultStreamed").to_bool();
    result.ResultContent = object.at("ResultContent").to_string();
    return result;
}

std::string FinishedJobResult::DecodedOutput() const {
    std::string copy = Output;
    const std::vector<unsigned char> bytes = ywCore::Base64DecodeInPlace(copy);
    return std::string(bytes.begin(), bytes.end());
}

zv::rjson FinishedJob::SerializeToJson(const FinishedJob& job) {
    zv::rjson object = zv::rjson::object();
    object.add("ScheduledJobId", zv::uuid::to_string(job.ScheduledJobId))
        .add("LastExecution", to_iso_text(job.LastExecution))
        .add("State", job.State)
        .add("Result", FinishedJobResult::SerializeToJson(job.Result));
    return object;
}

FinishedJob FinishedJob::deserializeFromJson(const zv::rjson& object) {
    FinishedJob job;
    job.ScheduledJobId = json_get_uuid(object, "ScheduledJobId");
    job.LastExecution = json_get_datetime(object, "LastExecution");
    job.State = object.at("State").to_string();
    const zv::rjson result = object.at("Result");
    if (!result.is_null()) job.Result = FinishedJobResult::deserializeFromJson(result);
    return job;
}

zv::rjson FinishedJobInfo::SerializeToJson(const FinishedJobInfo& info) {
    zv::rjson object = zv::rjson::object();
    object.add("ResultTTL", duration_to_text(info.ResultTTL))
        .add("FinishedJob", FinishedJob::SerializeToJson(info.Job));
    return object;
}

FinishedJobInfo FinishedJobInfo::deserializeFromJson(const zv::rjson& object) {
    FinishedJobInfo info;
    info.ResultTTL = json_get_duration(object, "ResultTTL");
    const zv::rjson job = object.at("FinishedJob");
    if (!job.is_null()) info.Job = FinishedJob::deserializeFromJson(job);
    return info;
}

zv::rjson ProcessFinishedJobs::SerializeToJson(const ProcessFinishedJobs& message) {
    zv::rjson entries = zv::rjson::array();
    for (const FinishedJobInfo& info : message.FinishedJobs) {
        entries.push_back(FinishedJobInfo::SerializeToJson(info));
    }
    zv::rjson object = zv::rjson::object();
    object.add("NotificationUri", message.NotificationUri).add("FinishedJobs", entries);
    return object;
}

std::string ProcessFinishedJobs::WriteJson(const ProcessFinishedJobs& message) {
    std::size_t estimate = 256 + message.NotificationUri.size();
    for (const FinishedJobInfo& info : message.FinishedJobs) {
        const FinishedJobResult& result = info.Job.Result;
        estimate += 512 + info.Job.State.size() + result.Output.size() + result.Error.size() +
                    result.ResultContent.size();
    }
    std::string text;
    text.reserve(estimate);
    StringOutput output(text);
    TextWriter writer(output);
    writer.StartObject();
    WriteMember(writer, "NotificationUri", message.NotificationUri);
    writer.Key("FinishedJobs");
    writer.StartArray();
    for (const FinishedJobInfo& info : message.FinishedJobs) {
        const FinishedJob& job = info.Job;
        const FinishedJobResult& result = job.Result;
        writer.StartObject();
        WriteMember(writer, "ResultTTL", duration_to_text(info.ResultTTL));
        writer.Key("FinishedJob");
        writer.StartObject();
        WriteMember(writer, "ScheduledJobId", zv::uuid::to_string(job.ScheduledJobId));
        WriteMember(writer, "LastExecution", to_iso_text(job.LastExecution));
        WriteMember(writer, "State", job.State);
        writer.Key("Result");
        writer.StartObject();
        WriteMember(writer, "JobId", zv::uuid::to_string(result.JobId));
        WriteMember(writer, "State", finished_job_state_name(result.State));
        WriteMember(writer, "Output", result.Output);
        writer.Key("Error");
        if (result.Error.empty()) {
            writer.Null();
        } else {
            WriteString(writer, result.Error);
        }
        writer.Key("IsResultStreamed");
        writer.Bool(result.IsResultStreamed);
        WriteMember(writer, "ResultContent", result.ResultContent);
        writer.EndObject();
        writer.EndObject();
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return text;
}

zv::rjson JobProgress::SerializeToJson(const JobProgress& progress) {
    zv::rjson object = zv::rjson::object();
    object.add("JobId", zv::uuid::to_string(progress.JobId))
        .add("State", progress.State)
        .add("NotificationUri", progress.NotificationUri)
        .add("Progress", progress.Progress);
    return object;
}

JobProgress JobProgress::deserializeFromJson(const zv::rjson& object) {
    JobProgress progress;
    progress.JobId = json_get_uuid(object, "JobId");
    progress.State = object.at("State").to_string();
    progress.NotificationUri = object.at("NotificationUri").to_string();
    progress.Progress = object.at("Progress").to_string();
    return progress;
}

}  // namespace JobEngine
