// The job records the server sends the job engine, read as the engine reads
// them. The first byte chooses the reader (bits 0-1) and whether verbose
// logging is on (bit 2, which changes how a log copy masks the job
// configuration); the rest is the text:
//   0: a scheduled job (the body of "AddJob"): read, written, read again;
//   1: a job description: the same, and read as the job store's stored
//      text;
//   2: a point in time and a duration as texts: read, written, read again;
//   3: a JSON object whose members are read as times, durations and
//      identifiers.
// What the readers take, the writers write, and what they write reads back
// as the same record. Every log copy, masked, holds no member named as a
// secret with its value, at any depth.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/errors/BasicException.h"
#include "core/errors/ErrorText.h"
#include "core/logging/logger.h"
#include "core/settings/SecretFilter.h"
#include "core/text/rjson.h"
#include "fuzz_support.h"
#include "job_fields.h"
#include "jobengine/records/JobDescription.h"
#include "jobengine/records/JsonValues.h"
#include "jobengine/records/ScheduledJob.h"
#include "jobengine/records/TimeText.h"

namespace {

using JobEngine::JobDescription;
using JobEngine::ScheduledJob;
using zvfuzz::Require;

// A masked copy: every member named as a secret holds the mask.
void CheckMasked(zv::rjson value) {
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) CheckMasked(value.element(i));
        return;
    }
    value.for_each_member([](const std::string& name, zv::rjson member) {
        if (ywCore::IsSecretProperty(name, std::string())) {
            Require(member.is_string() && member.to_string() == JobEngine::kRedactedText);
        } else {
            CheckMasked(member);
        }
    });
}

// A description's log copy; one that is no object is refused, and its
// caller logs a fixed text in its place.
void CheckMaskedDescription(zv::rjson description) {
    try {
        JobDescription::remove_credentials(description);
    } catch (const std::exception&) {
        Require(!description.is_object());
        return;
    }
    CheckMasked(description);
}

// A reader's value, or nothing when the reader refuses the text.
template <class Read>
auto Taken(Read&& read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool Same(const ScheduledJob& a, const ScheduledJob& b) {
    return zvfuzz::SameSchedule(a, b);
}
bool Same(const JobDescription& a, const JobDescription& b) {
    return zvfuzz::SameDescription(a, b);
}

// What the reader takes, the writer writes, and that reads back as the same
// record (an exception of the writer or of the second read ends the run).
template <class Record>
void CheckRoundTrip(const zv::rjson& document) {
    const auto record = Taken([&] { return Record::from_json(document); });
    if (!record) return;
    const Record again = Record::from_json(zv::rjson::parse(Record::to_json(*record).write()));
    Require(Same(*record, again));
}

void ScheduledJobs(const zv::rjson& document) {
    CheckRoundTrip<ScheduledJob>(document);
    try {
        ScheduledJob::from_json(document).log_str();
    } catch (const std::exception&) {
    }
    // The "AddJob" log line masks the body's description.
    zv::rjson copy = document.copy();
    if (!copy.is_object() || !copy.has("Job")) return;
    CheckMaskedDescription(copy.at("Job"));
}

void Descriptions(const zv::rjson& document, const std::string& text) {
    CheckRoundTrip<JobDescription>(document);
    try {
        const JobDescription stored = JobDescription::from_job_detail_json(text);
        JobDescription::to_json(stored).write();
    } catch (const std::exception&) {
    }
    CheckMaskedDescription(document.copy());
}

// The same for a time and a duration.
void CheckTime(const std::optional<JobEngine::Datetime_t>& when) {
    if (!when) return;
    Require(JobEngine::from_iso_text(JobEngine::to_iso_text(*when)) == *when);
    JobEngine::print_datetime(*when);
}

void CheckDuration(const std::optional<std::int64_t>& seconds) {
    if (!seconds) return;
    Require(JobEngine::duration_from_text(JobEngine::duration_to_text(*seconds)) == *seconds);
    JobEngine::print_secs(*seconds);
}

void TimeTexts(const std::string& text) {
    CheckTime(Taken([&] { return JobEngine::from_iso_text(text); }));
    CheckDuration(Taken([&] { return JobEngine::duration_from_text(text); }));
}

// The member readers as the records use them; an identifier they read is
// written as text that reads back as the same.
void JsonValues(zv::rjson document) {
    document.for_each_member([&document](const std::string& name, zv::rjson) {
        ywCore::IsSecretProperty(name, std::string());
        CheckTime(Taken([&] { return JobEngine::json_get_datetime(document, name); }));
        CheckDuration(Taken([&] { return JobEngine::json_get_duration(document, name); }));
        const auto id = Taken([&] { return JobEngine::json_get_uuid(document, name); });
        if (id) Require(zv::uuid::FromText(zv::uuid::to_string(*id)) == *id);
    });
    zv::rjson copy = document.copy();
    JobEngine::redact_credentials(copy);
    CheckMasked(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t setup = data[0];
    ywCore::logger::instance()->set_log_levels((setup & 4) != 0 ? 0x1F : 0x1C);
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((setup & 3) == 2) {
        TimeTexts(text);
        return 0;
    }
    zv::rjson document;
    try {
        document = zv::rjson::parse(text);
    } catch (const zv::basic_exception<std::string>&) {
        return 0;
    }
    switch (setup & 3) {
        case 0:
            ScheduledJobs(document);
            break;
        case 1:
            Descriptions(document, text);
            break;
        default:
            JsonValues(document);
            break;
    }
    return 0;
}
