#pragma once
// Bounds on what a job program can make the engine hold, and its fixed
// delays. They are not configuration settings; only tests lower them.
#include <cstddef>

namespace JobEngine {

// The result text of one job program's stream, and one progress block.
// Past it the output is still read (the program never blocks on a full
// pipe) but nothing more is kept, and the stream is marked overflowed.
constexpr std::size_t kMaxJobStreamBytes = 256u * 1024 * 1024;

// The text of one output extension; a longer one can only be unknown.
constexpr std::size_t kMaxExtensionBytes = 4096;

// How long a statement of the job store waits for a lock that another
// connection (another process on the same file) holds, before it fails as
// busy.
constexpr int kSqliteBusyTimeoutMs = 5000;

// How long the engine goes on after an error it cannot recover from before
// it shuts down, so that the log and the agent see the error first.
constexpr int kTerminateDelaySecs = 10;

}  // namespace JobEngine
