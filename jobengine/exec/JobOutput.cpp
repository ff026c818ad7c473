#include "jobengine/exec/JobOutput.h"

#include <exception>
#include <string>
#include <utility>

#include "core/text/codecs.h"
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

JobOutput JobOutput::from_json(const zv::rjson& value, JobDataForm form) {
    JobOutput output;
    output.type = parse_job_output_type(value.at("type").to_string());
    if (value.has("outcome")) output.outcome = parse_job_outcome(value.at("outcome").to_string());
    if (value.has("error")) output.error = value.at("error").to_string();
    if (!value.has("data")) return output;
    const zv::rjson data = value.at("data");
    if (form == JobDataForm::text || !data.is_string()) {
        // Null gives the empty text, any other value to_string's error.
        output.data = data.to_string();
    } else {
        const auto& text = data.value();
        output.data = ywCore::Base64Encode(reinterpret_cast<const unsigned char*>(text.GetString()),
                                           text.GetStringLength(), false);
    }
    return output;
}

namespace {

// `owned` is the text itself when it may go once parsed.
JobOutput ParseOutput(const std::string& text, JobDataForm form, std::string* owned) {
    try {
        const zv::rjson document = zv::rjson::parse(text);
        if (owned != nullptr) std::string().swap(*owned);
        if (document.value().IsNull()) return JobOutput();
        return JobOutput::from_json(document, form);
    } catch (const JsonJobException&) {
        throw;
    } catch (const std::exception& error) {
        throw JsonJobException(error.what());
    }
}

}  // namespace

JobOutput JobOutput::parse(const std::string& text, JobDataForm form) {
    return ParseOutput(text, form, nullptr);
}

JobOutput JobOutput::parse(std::string&& text, JobDataForm form) {
    return ParseOutput(text, form, &text);
}

}  // namespace JobEngine
