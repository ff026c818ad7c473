#pragma once
// Bounds on what a job program can make the engine hold, and its fixed
// delays. They are not configuration settings; only tests lower them.
#include <cstddef>
#include <cstdint>

namespace JobEngine {

// The largest result a job can report: the result text kept of each of its
// two streams, one progress block, and the finished-job record that is
// stored and sent. A stream is still read to its end past it (the program
// never blocks on a full pipe) but nothing more is kept, and the result is
// then the error that names this limit; a record larger than it is replaced
// by that error the same way.
constexpr std::size_t kMaxJobResultBytes = 16u * 1024 * 1024;

// The text of one output extension; a longer one can only be unknown.
constexpr std::size_t kMaxExtensionBytes = 4096;

// Text that a job program or a peer wrote, echoed into a log line, keeps at
// most this much; the line names the full length.
constexpr std::size_t kMaxLoggedTextBytes = 4096;

// Results kept until the server acknowledges them. Past it, a new result
// takes the place of the oldest unacknowledged one of the same job (or of
// any job, when its own job has none).
constexpr std::size_t kMaxStoredResults = 1000;

// The bytes of the records of those results together (each at most
// kMaxJobResultBytes, so the count alone would let the store grow to 16 GiB):
// a new result that would take them past it makes room the same way, the
// oldest first, as many as it needs. A single record is never refused for
// it: at the default no record comes close.
constexpr std::uint64_t kMaxStoredResultBytes = 4ull * 1024 * 1024 * 1024;

// A write of the job store larger than this is followed by a checkpoint that
// moves the journal into the database and truncates it.
constexpr std::size_t kCheckpointAfterBytes = 1024 * 1024;

// The page cache of the job store's connection, in KiB. A result's row
// passes through it page by page as it is written; past this size its pages
// go on to the journal as they fill. SQLite's default (2000 KiB) would hold
// a whole result of a megabyte as one more copy of it, for the life of the
// connection; the store's own tables are small.
constexpr int kStorePageCacheKiB = 256;

// Between the SIGTERM that the engine's stop sends the process group of each
// job still running (or its guard, once the engine has ended) and the
// SIGKILL to what is left of it.
constexpr int kStopGraceMs = 5000;

// How long a statement of the job store waits for a lock that another
// connection (another process on the same file) holds, before it fails as
// busy.
constexpr int kSqliteBusyTimeoutMs = 5000;

// How long the engine goes on after an error it cannot recover from before
// it shuts down, so that the log and the agent see the error first.
constexpr int kTerminateDelaySecs = 10;

}  // namespace JobEngine
