#pragma once
// Which of an ended child's two streams passed the stream limit, handed to
// the results path together with the collected texts: a cut text must never
// pass for the job's whole output.
#include <cstddef>
#include <string>

#include "jobengine/Limits.h"
#include "jobengine/exec/JobOutputFilter.h"

namespace JobEngine {

struct JobStreamOverflow {
    bool std_out = false;
    bool std_err = false;
    // The limit both streams were held to.
    std::size_t limit = kMaxJobResultBytes;

    bool any() const { return std_out || std_err; }
    // "job output exceeds the limit of [n] bytes"
    std::string std_out_text() const { return JobOutputFilter::output_limit_text(limit); }
    // "job standard error exceeds the limit of [n] bytes"
    std::string std_err_text() const { return JobOutputFilter::error_limit_text(limit); }
};

}  // namespace JobEngine
