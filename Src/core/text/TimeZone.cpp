#include "core/text/TimeZone.h"

#include <cerrno>
#include <ctime>

#include "core/errors/ExceptionGuard.h"

namespace ywCore {

auto_resource::~auto_resource() {
    if (!m_action) return;
    try {
        se_exception_initializer guard;
        try {
            m_action();
            release_t done = std::move(m_action);
            m_action = nullptr;
        } catch (...) {
            guard.HandleCurrentException("Src/ywcore/auto_resource", 28);
        }
    } catch (...) {
        // The guard's own report failed (no memory): still nothing leaves a
        // destructor.
    }
}

void auto_resource::Release() {
    release_t action = std::move(m_action);
    m_action = nullptr;
    if (action) action();
}

DWORD GetLocalTimeZone(std::int64_t& offsetMinutes, std::string& zoneName) {
    return detail::GetLocalTimeZoneAt(::time(nullptr), offsetMinutes, zoneName);
}

namespace detail {

DWORD GetLocalTimeZoneAt(time_t when, std::int64_t& offsetMinutes, std::string& zoneName) {
    // Follows a change of the zone settings made since the last call.
    ::tzset();
    struct tm local {};
    errno = 0;
    if (::localtime_r(&when, &local) == nullptr) {
        const int error = errno != 0 ? errno : EOVERFLOW;
        return static_cast<DWORD>(error);
    }
    // Seconds east of UTC over -60, truncated toward zero.
    offsetMinutes = static_cast<std::int64_t>(local.tm_gmtoff) / -60;
    zoneName = local.tm_zone != nullptr ? local.tm_zone : "";
    return 0;
}

}  // namespace detail

}  // namespace ywCore
