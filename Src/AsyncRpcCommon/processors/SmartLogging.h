#pragma once
// Keeps a lasting fault of an endless polling loop from writing the same
// error on every cycle: per logging site (the caller's full signature) it
// remembers when the site last reported loudly, and reports loudly again
// only once that moment is more than the expiry window (30 minutes) old;
// in between the same reports go out at verbose level. A quiet report does
// not move the window.
//
// Two caches of these moments are kept apart: one for report lines
// (log), one for the levels of exception guards (adjustLogLevel), so a loud
// line never makes the next guard of the same site quiet. Each cache holds
// at most 100 sites outside a call; the 101st trims the oldest tenth and
// one more, in the order the sites were first seen.
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/random_access_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/base/singleton.h"
#include "core/base/types.h"
#include "core/errors/ExceptionGuard.h"

namespace ywAsyncRpcCommon {

class SmartLogging : public ywCore::singleton<SmartLogging> {
public:
    // One site and the moment of its last loud report, in nanoseconds on the
    // monotonic clock.
    struct Entry_t {
        std::string site;
        std::int64_t time = 0;
    };
    // The entries in the order they were added (an entry never moves), and
    // by site, compared byte by byte (letter case matters).
    using LastLogResult_t = boost::multi_index_container<
        Entry_t, boost::multi_index::indexed_by<
                     boost::multi_index::random_access<>,
                     boost::multi_index::ordered_unique<
                         boost::multi_index::member<Entry_t, std::string, &Entry_t::site>>>>;
    // Monotonic nanoseconds.
    using Clock_t = std::function<std::int64_t()>;

    static constexpr std::uint64_t kExpiryWindowMs = 1800000;
    static constexpr std::uint64_t kLogCacheLimit = 100;
    static constexpr std::uint64_t kLogLevelCacheLimit = 100;
    static constexpr std::uint64_t kCleanupPercent = 10;

    ~SmartLogging() override;

    SmartLogging(const SmartLogging&) = delete;
    SmartLogging& operator=(const SmartLogging&) = delete;

    // Writes site + " - " + text at error level when the site is loud (and
    // restarts its window), at verbose level otherwise.
    void log(const char* site, const utf_string& text);
    // Sets the guard's handled-exception level and its add level to warning
    // when the site is loud (and restarts its window), to verbose otherwise.
    void adjustLogLevel(const char* site, se_exception_initializer& guard);
    // Trim the report cache or the level cache when it is over its limit.
    void tryClearLog();
    void tryClearLogLevel();
    // Removes percent of the entries (rounded down) plus one, the earliest
    // added first.
    static void removeAllExpired(LastLogResult_t& cache, std::uint64_t percent);

    // Tests only: the clock every later decision reads, and a fresh object
    // (empty caches, the system's monotonic clock).
    void SetClockForTests(Clock_t clock);
    static void ResetForTests() { destroy(); }

protected:
    SmartLogging();
    friend class ywCore::singleton<SmartLogging>;

private:
    // True when the site has no entry or its entry is older than the window;
    // then the entry (added when missing) takes now.
    bool TakeLoudTurn(LastLogResult_t& cache, const char* site);

    const std::uint64_t m_expiryWindowMs = kExpiryWindowMs;
    const std::uint64_t m_logCacheLimit = kLogCacheLimit;
    const std::uint64_t m_logLevelCacheLimit = kLogLevelCacheLimit;
    LastLogResult_t _lastLogResult;
    LastLogResult_t _lastLogLevelResult;
    Clock_t m_clock;
    std::recursive_mutex m_lock;
};

}  // namespace ywAsyncRpcCommon
