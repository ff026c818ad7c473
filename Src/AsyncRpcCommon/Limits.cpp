#include "AsyncRpcCommon/Limits.h"

#include <atomic>

namespace ywAsyncRpcCommon {

namespace {

std::atomic<std::uint64_t> g_maxGunzipToMemoryBytes{kMaxGunzipToMemoryBytes};
std::atomic<std::uint64_t> g_maxGunzipToFileBytes{kMaxGunzipToFileBytes};
std::atomic<std::uint64_t> g_maxMemoryDataBytes{kMaxMemoryDataBytes};
std::atomic<std::uint64_t> g_maxFileDataBytes{kMaxFileDataBytes};

}  // namespace

DataLimits_t GetDataLimits() {
    DataLimits_t limits;
    limits.maxGunzipToMemoryBytes = g_maxGunzipToMemoryBytes.load();
    limits.maxGunzipToFileBytes = g_maxGunzipToFileBytes.load();
    limits.maxMemoryDataBytes = g_maxMemoryDataBytes.load();
    limits.maxFileDataBytes = g_maxFileDataBytes.load();
    return limits;
}

namespace detail {

void SetDataLimitsForTests(const DataLimits_t& limits) {
    g_maxGunzipToMemoryBytes = limits.maxGunzipToMemoryBytes;
    g_maxGunzipToFileBytes = limits.maxGunzipToFileBytes;
    g_maxMemoryDataBytes = limits.maxMemoryDataBytes;
    g_maxFileDataBytes = limits.maxFileDataBytes;
}

}  // namespace detail

}  // namespace ywAsyncRpcCommon
