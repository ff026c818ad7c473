#include "jobengine/exec/JobOutput.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "jobengine/records/JsonJobException.h"

namespace JobEngine {

namespace {

// Whole groups of three bytes per call, so that each length fits an int.
constexpr std::size_t kEncodeBlockBytes = 3 * 1024 * 1024;

// Base64 with padding and no line breaks (what ywCore::Base64Encode gives),
// written into a text made at its final size: a large output is held once
// as it is encoded, not grown through copies of itself.
std::string Base64Text(const unsigned char* data, std::size_t length) {
    std::string text((length + 2) / 3 * 4, '\0');
    auto* out = reinterpret_cast<unsigned char*>(&text[0]);
    for (std::size_t at = 0; at < length; at += kEncodeBlockBytes) {
        const std::size_t n = std::min(kEncodeBlockBytes, length - at);
        // Writes a NUL after its characters: the last block's lands on the
        // text's own terminator.
        out += EVP_EncodeBlock(out, data + at, static_cast<int>(n));
    }
    return text;
}

}  // namespace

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
        output.data = Base64Text(reinterpret_cast<const unsigned char*>(text.GetString()),
                                 text.GetStringLength());
    }
    return output;
}

namespace {

// The output that the document `parse` makes holds; its failures as
// JsonJobException.
template <class Parse>
JobOutput OutputOf(const Parse& parse, JobDataForm form) {
    try {
        const zv::rjson document = parse();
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
    return OutputOf([&text] { return zv::rjson::parse(text); }, form);
}

JobOutput JobOutput::parse(std::string&& text, JobDataForm form) {
    // Parsed where it lies: its strings are decoded in place and the
    // document points into it, so a large data string is never copied by
    // the reader or the document (the Base64 text is made from its place).
    return OutputOf([&text] { return zv::rjson::parse_insitu(std::move(text)); }, form);
}

}  // namespace JobEngine
