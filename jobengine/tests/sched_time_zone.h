#pragma once
// The scheduler tests' local time: a time zone set for one test and
// restored after it, and local times written as text.
#include <time.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "jobengine/records/TimeText.h"

namespace sched_test {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

// "YYYY-MM-DD HH:MM:SS" in local time, normalised by the system library.
inline std::tm LocalTm(const std::string& text) {
    std::tm when{};
    ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &when);
    when.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&when);
    std::tm out{};
    ::localtime_r(&seconds, &out);
    return out;
}

inline JobEngine::Datetime_t LocalTime(const std::string& text) {
    std::tm when = LocalTm(text);
    return static_cast<JobEngine::Datetime_t>(std::mktime(&when));
}

inline std::string TmText(const std::tm& when) {
    char text[64] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &when);
    return text;
}

inline std::string LocalText(JobEngine::Datetime_t when) {
    const std::time_t seconds = static_cast<std::time_t>(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return TmText(local);
}

}  // namespace sched_test
