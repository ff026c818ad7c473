#pragma once
// Bounds of the IPC library. They are fixed, not configuration settings;
// only tests lower the ones that are variables.
#include <cstdint>

namespace zvIPC {

// The longest wait for the catalog mutex that serialises the creation and
// the look-up of counter maps. After this wait (a holder that hangs) the
// category counts as not opened; a holder that died leaves the robust mutex
// unusable at once. The agent's "cleanup" command removes such a mutex. Waited in slices of
// kCatalogMutexSliceMs, because the lock takes a wall-clock deadline. Also the
// longest wait for another process to finish making the mutex object.
inline std::uint64_t kCatalogMutexLockTimeoutMs = 5000;
constexpr std::uint64_t kCatalogMutexSliceMs = 100;

// The shortest wait of one slice of a transfer on an endpoint's socket. A short time-out of
// zero or below passes validation; repeating it would spin until the long
// time-out or a stop, so later slices wait at least this long.
constexpr std::uint64_t kMinQueueWaitSliceMs = 10;

// Error codes of the library's own failures.
constexpr unsigned long kErrorTimedOut = 110;
// A message or a socket path longer than its limit.
constexpr unsigned long kErrorTooLarge = 27;
constexpr unsigned long kErrorNotFound = 6;
// A counter segment that exists but was never initialised by its creator;
// a message whose length word is above the largest message.
constexpr unsigned long kErrorMalformed = 22;
// The catalog mutex, or a counter segment's own lock, was left by a process
// that died (ENOTRECOVERABLE).
constexpr unsigned long kErrorNotRecoverable = 131;
// A named object that belongs to another user or is open to group or others.
constexpr unsigned long kErrorForeignObject = 13;

// An error text that comes from an IPC peer is cut to this many bytes when
// it is read, so that echoing it back can never make a reply too large.
constexpr std::uint64_t kMaxPeerErrorTextBytes = 4096;

}  // namespace zvIPC
