#pragma once
// Bounds on what a peer's data can make this library hold or write. Data
// objects come from the server and from plug-ins; a gzip stream among them
// can expand a thousandfold. Passing a bound is an error with code 27
// ("... exceeds the limit of [n] bytes"), never a silent cut.
//
// The bounds are fixed, not configuration settings; only tests lower them,
// through detail::SetDataLimitsForTests.
#include <cstddef>
#include <cstdint>

#include "core/base/types.h"

namespace ywAsyncRpcCommon {

// ReadDataText: unpacking a compressed data object into memory.
constexpr std::uint64_t kMaxGunzipToMemoryBytes = 256ULL * 1024 * 1024;
// GetDataAsFile: unpacking a compressed data object into a file.
constexpr std::uint64_t kMaxGunzipToFileBytes = 4ULL * 1024 * 1024 * 1024;
// ReadDataText: the length of a data object read into memory at once; the
// chunk transfer: the end of any chunk a peer writes into a data object held
// in memory.
constexpr std::uint64_t kMaxMemoryDataBytes = 256ULL * 1024 * 1024;
// The chunk transfer: the end of any chunk a peer writes into a data object
// held in a file.
constexpr std::uint64_t kMaxFileDataBytes = 4ULL * 1024 * 1024 * 1024;

// The alive block that another process left in shared memory: a larger
// segment reads as unreadable (the block is a few hundred bytes).
constexpr std::uint64_t kMaxAliveBlockBytes = 256ULL * 1024 * 1024;

// Error texts that come from a peer ("i_errmsg", "o_errmsg") are cut to this
// many bytes as they are read, so that echoing one back can never make a
// reply too large for its transport. The one cut that is not an error.
constexpr std::size_t kMaxPeerErrorTextBytes = 4096;

// The error code of data that passes a bound.
constexpr DWORD kErrorTooLarge = 27;

// WorkBaseTaskHandler::WaitResults: the longest time a task's work waits
// without a new data object of the task (counted from the start of the wait
// or from the last data object, whichever is later). A sender whose last
// object never comes would otherwise hold a pool thread for ever. Passing it
// answers the task with a completed error kErrorTimedOut. Each handler
// starts with this value; only tests lower theirs.
constexpr DWORD kWaitResultsIdleLimitMs = 3600000;

// The error code of a time limit that passed.
constexpr DWORD kErrorTimedOut = 110;

// The receive sessions one device queue holds at once. Each session that a
// peer opens costs memory and, for a data object kept in a file, a file; a
// peer that opens sessions without ending them would otherwise pile them up
// until they idle out. A new session past the bound is refused with
// kErrorTooLarge in its confirmation; sessions under way go on.
constexpr std::size_t kMaxReceiveSessionsPerDevice = 64;

// The devices one queue processor holds in each of its tables (send queues,
// receive queues, client cache). Any peer can name a new device ID on every
// exchange; each one costs queues and a cache entry that live until they
// idle out. A new device past the bound is refused with kErrorTooLarge and a
// warning; devices already held go on.
constexpr std::size_t kMaxDevices = 10000;

struct DataLimits_t {
    std::uint64_t maxGunzipToMemoryBytes = kMaxGunzipToMemoryBytes;
    std::uint64_t maxGunzipToFileBytes = kMaxGunzipToFileBytes;
    std::uint64_t maxMemoryDataBytes = kMaxMemoryDataBytes;
    std::uint64_t maxFileDataBytes = kMaxFileDataBytes;
};

// The bounds in force: the constants above unless a test lowered them.
DataLimits_t GetDataLimits();

struct QueueLimits_t {
    std::size_t maxReceiveSessionsPerDevice = kMaxReceiveSessionsPerDevice;
    std::size_t maxDevices = kMaxDevices;
};

// The queue bounds in force: the constants above unless a test lowered them.
QueueLimits_t GetQueueLimits();

namespace detail {
// Tests only: replaces the bounds in force; DataLimits_t{} restores them.
void SetDataLimitsForTests(const DataLimits_t& limits);
// Tests only: replaces the queue bounds in force; QueueLimits_t{} restores
// them.
void SetQueueLimitsForTests(const QueueLimits_t& limits);
}  // namespace detail

}  // namespace ywAsyncRpcCommon
