#include "AsyncRpcCommon/Limits.h"

#include <atomic>

namespace ywAsyncRpcCommon {

namespace {

std::atomic<std::uint64_t> g_maxGunzipToMemoryBytes{kMaxGunzipToMemoryBytes};
std::atomic<std::uint64_t> g_maxGunzipToFileBytes{kMaxGunzipToFileBytes};
std::atomic<std::uint64_t> g_maxMemoryDataBytes{kMaxMemoryDataBytes};
std::atomic<std::uint64_t> g_maxFileDataBytes{kMaxFileDataBytes};
std::atomic<std::size_t> g_maxReceiveSessionsPerDevice{kMaxReceiveSessionsPerDevice};
std::atomic<std::size_t> g_maxDevices{kMaxDevices};

}  // namespace

DataLimits_t GetDataLimits() {
    DataLimits_t limits;
    limits.maxGunzipToMemoryBytes = g_maxGunzipToMemoryBytes.load();
    limits.maxGunzipToFileBytes = g_maxGunzipToFileBytes.load();
    limits.maxMemoryDataBytes = g_maxMemoryDataBytes.load();
    limits.maxFileDataBytes = g_maxFileDataBytes.load();
    return limits;
}

QueueLimits_t GetQueueLimits() {
    QueueLimits_t limits;
    limits.maxReceiveSessionsPerDevice = g_maxReceiveSessionsPerDevice.load();
    limits.maxDevices = g_maxDevices.load();
    return limits;
}

namespace detail {

void SetDataLimitsForTests(const DataLimits_t& limits) {
    g_maxGunzipToMemoryBytes = limits.maxGunzipToMemoryBytes;
    g_maxGunzipToFileBytes = limits.maxGunzipToFileBytes;
    g_maxMemoryDataBytes = limits.maxMemoryDataBytes;
    g_maxFileDataBytes = limits.maxFileDataBytes;
}

void SetQueueLimitsForTests(const QueueLimits_t& limits) {
    g_maxReceiveSessionsPerDevice = limits.maxReceiveSessionsPerDevice;
    g_maxDevices = limits.maxDevices;
}

}  // namespace detail

}  // namespace ywAsyncRpcCommon
