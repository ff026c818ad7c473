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

struct JobOutput {
    JobOutputType type = JobOutputType::result;
    JobOutcome outcome = JobOutcome::failure;
    std::string error;
    std::string data;

    // One JSON document; null gives the default record. Every failure is a
    // JsonJobException carrying the original error's text.
    static JobOutput parse(const std::string& text);
    // An object with a required "type" and optional "outcome", "error" and
    // "data", each a string or null. Throws the reader's own errors
    // (zv::basic_exception, std::invalid_argument, JsonJobException).
    static JobOutput from_json(const zv::rjson& value);
};

}  // namespace JobEngine
