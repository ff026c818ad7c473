#pragma once
// What a log line may echo of a text that a job program or a peer wrote:
// such a text can be as large as a whole result, and copied whole it would
// make one line of that size (and again at every resend).
#include <cstddef>
#include <string>

#include "jobengine/Limits.h"

namespace JobEngine {

// The text itself when it is at most `limit` bytes; otherwise its first
// `limit` bytes followed by "... [" + its length + " bytes in all]".
std::string LogExcerpt(const std::string& text, std::size_t limit = kMaxLoggedTextBytes);

}  // namespace JobEngine
