#include "jobengine/exec/JobOutput.h"

#include <exception>

#include "jobengine/records/JsonJobException.h"

namespace JobEngine {

JobOutputType parse_job_output_type(const std::string& text) {
    if (text == "result") return JobOutputType::result;
    if (text == "progress") return JobOutputType::progress;
    throw JsonJobException("Cannot parse job output type");
}

JobOutcome parse_job_outcome(const std::string& text) {
    if (text == "success") return JobOutcome::success;
    if (text == "failure") return JobOutcome::failure;
    throw JsonJobException("Cannot parse job output status");
}

JobOutput JobOutput::from_json(const zv::rjson& value) {
    JobOutput output;
    output.type = parse_job_output_type(value.at("type").to_string());
    if (value.has("outcome")) output.outcome = parse_job_outcome(value.at("outcome").to_string());
    if (value.has("error")) output.error = value.at("error").to_string();
    if (value.has("data")) output.data = value.at("data").to_string();
    return output;
}

JobOutput JobOutput::parse(const std::string& text) {
    try {
        const zv::rjson document = zv::rjson::parse(text);
        if (document.value().IsNull()) return JobOutput();
        return from_json(document);
    } catch (const JsonJobException&) {
        throw;
    } catch (const std::exception& error) {
        throw JsonJobException(error.what());
    }
}

}  // namespace JobEngine
