#pragma once
// The job database holds results and the enciphered job descriptions, so
// its file is readable by its owner only.
#include <string>

namespace JobEngine {

// Creates a missing file empty with mode 0600 (never through a link), or
// takes the group and other bits off an existing one. A failure is left to
// the open that follows, which reports it.
void PrepareDatabaseFile(const std::string& path);

}  // namespace JobEngine
