#include "AsyncRpcCommon/processors/SmartLogging.h"

#include <chrono>
#include <utility>

#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

std::int64_t MonotonicNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SmartLogging::SmartLogging() : m_clock(&MonotonicNow) {}

SmartLogging::~SmartLogging() = default;

void SmartLogging::SetClockForTests(Clock_t clock) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_clock = clock ? std::move(clock) : Clock_t(&MonotonicNow);
}

bool SmartLogging::TakeLoudTurn(LastLogResult_t& cache, const char* site) {
    const std::int64_t now = m_clock();
    const std::string key = site != nullptr ? site : "";
    auto& bySite = cache.get<1>();
    const auto it = bySite.find(key);
    if (it == bySite.end()) {
        cache.push_back(Entry_t{key, now});
        return true;
    }
    // Exactly the window is still inside it.
    const auto window = static_cast<std::int64_t>(m_expiryWindowMs * 1000000);
    if (now - it->time > window) {
        bySite.modify(it, [now](Entry_t& entry) { entry.time = now; });
        return true;
    }
    return false;
}

void SmartLogging::log(const char* site, const utf_string& text) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const std::uint64_t level =
        TakeLoudTurn(_lastLogResult, site) ? ywCore::logger::error : ywCore::logger::verbose;
    // The line carries the caller's site in place of this function's.
    ywCore::logger* logger = ywCore::logger::instance();
    if (logger->is_level_enabled(level)) {
        const utf_string line = utf_string(site != nullptr ? site : "") + " - " + text;
        logger->log_message(level, line.c_str(), false);
    }
    tryClearLog();
}

void SmartLogging::adjustLogLevel(const char* site, se_exception_initializer& guard) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const std::int32_t level = TakeLoudTurn(_lastLogLevelResult, site)
                                   ? static_cast<std::int32_t>(ywCore::logger::warning)
                                   : static_cast<std::int32_t>(ywCore::logger::verbose);
    guard.SetLogLevel(level, false);
    guard.SetAddLogLevel(level);
    tryClearLogLevel();
}

void SmartLogging::tryClearLog() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (_lastLogResult.size() > m_logCacheLimit) {
        YW_LOG_VERBOSE << "performing cleanup of _lastLogResult";
        removeAllExpired(_lastLogResult, kCleanupPercent);
    }
}

void SmartLogging::tryClearLogLevel() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (_lastLogLevelResult.size() > m_logLevelCacheLimit) {
        YW_LOG_VERBOSE << "performing cleanup of _lastLogLevelResult";
        removeAllExpired(_lastLogLevelResult, kCleanupPercent);
    }
}

void SmartLogging::removeAllExpired(LastLogResult_t& cache, std::uint64_t percent) {
    YW_LOG_VERBOSE << "actual size before cleanup, [" << cache.size() << "]";
    const std::uint64_t n = percent * cache.size() / 100;
    for (std::uint64_t i = 0; i < n + 1; ++i) {
        if (cache.empty()) {
            YW_LOG_ERROR << "broken cache or race condition while cleaning up.";
            break;
        }
        cache.erase(cache.begin());
    }
    YW_LOG_VERBOSE << "actual size after cleanup, [" << cache.size() << "]";
}

}  // namespace ywAsyncRpcCommon
