#pragma once
// Bounds of the provisioning core: fixed values, not configuration settings.
#include <cstdint>

namespace ProvisionClientLib {

// The client loop: the shortest round when a manufacture gives no client.
// Without it a manufacture that returns at once (no targets, a wait of 0 s)
// would make the loop spin.
constexpr std::int64_t kMinNoClientCycleMs = 1000;
// The client loop: the shortest pause after a failed client. A reconnect
// time-out of 0 (the server can push it) would otherwise make a new client
// at once after every failure, while each failed client is kept for minutes
// by the deferred clients.
constexpr std::int64_t kMinReconnectPauseMs = 1000;

}  // namespace ProvisionClientLib
