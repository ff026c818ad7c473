#pragma once
// Bounds of the provisioning core that keep a setting (or a value the server
// pushes) from making a loop spin. They are fixed, not configuration
// settings.
#include <cstddef>
#include <cstdint>

namespace ProvisionClientLib {

// The shortest delay between two runs of the deferred-client cleanup. A
// delay of 0 or less would make each run schedule the next one for at once
// and keep a pool thread busy; smaller values are used as this one.
constexpr std::int64_t kMinCleanupDelayMs = 1000;

// The client loop: the shortest round when a manufacture gives no client.
// Without it a manufacture that returns at once (no targets, a wait of 0 s)
// would make the loop spin.
constexpr std::int64_t kMinNoClientCycleMs = 1000;
// The client loop: the shortest pause after a failed client. A reconnect
// time-out of 0 (the server can push it) would otherwise make a new client
// at once after every failure, while each failed client is kept for minutes
// by the deferred clients.
constexpr std::int64_t kMinReconnectPauseMs = 1000;

// The HTTPS client of the REST calls: the longest time one step of a
// request may take (resolve, connect, the proxy's CONNECT exchange, the TLS
// handshake, writing the request, reading the whole answer, shutdown). A
// server or proxy that accepts and then says nothing would otherwise hold
// the caller for ever. An expired step fails the request like any other
// transport error. Fixed, not a configuration setting; only tests lower it.
inline std::uint64_t kHttpStepTimeoutMs = 30000;
// The HTTPS client: the largest header of an answer (the proxy's answer to
// CONNECT and the server's answer), and the largest body of the server's
// answer. A larger one fails the request.
constexpr std::size_t kMaxHttpHeaderBytes = 8192;
constexpr std::size_t kMaxHttpBodyBytes = 8 * 1024 * 1024;

// The updater start: how long one attempt waits for the updater to post the
// updater-running semaphore. Fixed, not a configuration setting; only tests
// lower it.
inline std::uint64_t kUpdaterConfirmWaitMs = 180000;

// The certificate commands' password file: the most bytes read while
// looking for the password line. A device or pipe without end, or a file far
// larger than any password, would otherwise be read into memory without end;
// past the bound the file gives no password. Only tests lower it.
inline std::size_t kMaxPasswordFileBytes = 256 * 1024 * 1024;

}  // namespace ProvisionClientLib

// The websocket client: the most answers that may wait for a poll. Answers
// come from the peer; without a bound a peer that answers calls that were
// never made (or that nobody polls) would grow the queue without end. One
// more makes the client rebind.
constexpr std::size_t kMaxPendingExchangeReplies = 8;
