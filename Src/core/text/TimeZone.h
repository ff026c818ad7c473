#pragma once
// A scope guard that runs one release action, and the local time zone.
#include <time.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/base/types.h"

namespace ywCore {

// Runs its release action once when it goes out of scope. An exception
// thrown by the action there is logged by an exception guard and goes no
// further.
class auto_resource {
public:
    using release_t = std::function<void()>;

    explicit auto_resource(release_t action) : m_action(std::move(action)) {}
    ~auto_resource();

    auto_resource(const auto_resource&) = delete;
    auto_resource& operator=(const auto_resource&) = delete;

    // Runs the action now, when still armed, and disarms the guard first, so
    // the action runs at most once; an exception goes to the caller.
    void Release();
    // Disarms the guard without running the action.
    void Detach() noexcept { m_action = nullptr; }

private:
    release_t m_action;
};

// The local time zone now: the offset in minutes is UTC minus local time (a
// zone east of UTC is negative: UTC+2 gives -120), the name the zone's
// abbreviation. Returns 0, or the system error number when the local time
// cannot be determined; the outputs are then unchanged.
DWORD GetLocalTimeZone(std::int64_t& offsetMinutes, std::string& zoneName);

namespace detail {
// The same for a given moment.
DWORD GetLocalTimeZoneAt(time_t when, std::int64_t& offsetMinutes, std::string& zoneName);
}  // namespace detail

}  // namespace ywCore
