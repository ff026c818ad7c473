#pragma once
// Bounds of what a request can make the discovery program hold in memory.
// They are fixed, not configuration settings; only tests lower them.
#include <cstddef>
#include <cstdint>

namespace zvDiscovery {

// The machine-information answer carries the query script's whole standard
// output as text in one message. An output larger than this fails the
// request with 27 ("machine info output exceeds the limit of [n] bytes")
// instead of being read into memory.
constexpr std::uint64_t kMaxMachineInfoOutputBytes = 256ull * 1024 * 1024;

// Machine-information requests (each a script that may run as long as its
// request allows) that run at once, on threads of their own; the next one is
// answered at once with 27 ("long requests at once exceed the limit of
// [n]"). The threads that deliver the agent's messages are never held by
// them.
constexpr std::size_t kMaxConcurrentLongRequests = 8;

// The bound the machine-information handler applies: the constant above
// unless a test lowered it.
std::uint64_t MachineInfoOutputLimit();
// Tests only.
void SetMachineInfoOutputLimitForTests(std::uint64_t bytes);

}  // namespace zvDiscovery
