#pragma once
// Bounds on what a peer's data can make this library hold or write. Data
// objects come from the server and from plug-ins; a gzip stream among them
// can expand a thousandfold. Passing a bound is an error with code 27
// ("... exceeds the limit of [n] bytes"), never a silent cut.
//
// The bounds are fixed, not configuration settings; only tests lower them,
// through detail::SetDataLimitsForTests.
#include <cstdint>

#include "core/base/types.h"

namespace ywAsyncRpcCommon {

// ReadDataText: unpacking a compressed data object into memory.
constexpr std::uint64_t kMaxGunzipToMemoryBytes = 256ULL * 1024 * 1024;
// GetDataAsFile: unpacking a compressed data object into a file.
constexpr std::uint64_t kMaxGunzipToFileBytes = 4ULL * 1024 * 1024 * 1024;
// ReadDataText: the length of a data object read into memory at once.
constexpr std::uint64_t kMaxMemoryDataBytes = 256ULL * 1024 * 1024;

// The error code of data that passes a bound.
constexpr DWORD kErrorTooLarge = 27;

struct DataLimits_t {
    std::uint64_t maxGunzipToMemoryBytes = kMaxGunzipToMemoryBytes;
    std::uint64_t maxGunzipToFileBytes = kMaxGunzipToFileBytes;
    std::uint64_t maxMemoryDataBytes = kMaxMemoryDataBytes;
};

// The bounds in force: the constants above unless a test lowered them.
DataLimits_t GetDataLimits();

namespace detail {
// Tests only: replaces the bounds in force; DataLimits_t{} restores them.
void SetDataLimitsForTests(const DataLimits_t& limits);
}  // namespace detail

}  // namespace ywAsyncRpcCommon
