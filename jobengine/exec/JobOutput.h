#pragma once
// One output object of a job program: its final result, or the content of
// one progress block.
#include <string>

#include "core/text/rjson.h"

namespace JobEngine {

enum class JobOutputType : int { result = 0, progress = 1 };
enum class JobOutcome : int { success = 0, failure = 1 };

// The exact texts "result" / "progress" and "success" / "failure" (no
// trimming, no case folding); anything else throws JsonJobException.
JobOutputType parse_job_output_type(const std::string& text);
JobOutcome parse_job_outcome(const std::string& text);

// How a parsed output keeps its data: as the program wrote it, or already
// in Base64, made straight from the parsed document so that a large data
// text never has its plain copy beside the document and the encoding.
enum class JobDataForm : int { text = 0, base64 = 1 };

struct JobOutput {
    JobOutputType type = JobOutputType::result;
    JobOutcome outcome = JobOutcome::failure;
    std::string error;
    std::string data;

    // One JSON document; null gives the default record. Every failure is a
    // JsonJobException carrying the original error's text.
    static JobOutput parse(const std::string& text, JobDataForm form = JobDataForm::text);
    // The same, freeing the text once its document exists.
    static JobOutput parse(std::string&& text, JobDataForm form = JobDataForm::text);
    // An object with a required "type" and optional "outcome", "error" and
    // "data", each a string or null. Throws the reader's own errors
    // (zv::basic_exception, std::invalid_argument, JsonJobException).
    static JobOutput from_json(const zv::rjson& value, JobDataForm form = JobDataForm::text);
};

}  // namespace JobEngine
