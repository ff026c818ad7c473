#pragma once
// Event objects and the waits that every thread loop, pool and work of the
// system goes through.
//
// An event object owns one event of the event library; everybody else holds
// event_handle_t values, which share ownership of it. A wait refuses a handle
// that has become the last owner of its event: once the object that could
// set the event is gone, nobody can signal it, so the wait fails at once
// instead of sleeping until its time-out or for ever.
//
// Time-outs are DWORD milliseconds; only INFINITE (0xFFFFFFFF) waits without
// limit, every other value (also above 0xFFFFFFFF) is finite. Results:
// the index of the signalled handle (0 for one handle), WAIT_TIMEOUT (258),
// WAIT_FAILED (0xFFFFFFFF).
#include <errno.h>

#include <cstdint>
#include <memory>

#include "core/base/types.h"
#include "core/errors/exceptions.h"
#include "core/threading/EventPrimitive.h"

namespace ywCore {

// Names an event and keeps it alive; the last copy destroys the event.
using event_handle_t = std::shared_ptr<neosmart::neosmart_event_t_>;

class event_exception : public ywException {
public:
    explicit event_exception(const utf_string& message, DWORD code = 9)
        : ywException(code, message) {}
};

namespace detail {

// A DWORD time-out in the event library's form: INFINITE waits without
// limit; the one DWORD value that the library would read as unlimited stays
// finite instead.
constexpr std::uint64_t ToEventTimeout(DWORD milliseconds) noexcept {
    if (milliseconds == INFINITE) return neosmart::WAIT_INFINITE;
    if (milliseconds == neosmart::WAIT_INFINITE) return neosmart::WAIT_INFINITE - 1;
    return milliseconds;
}

}  // namespace detail

class eventbase {
public:
    // Releases this object's handle; the event lives on while copies exist.
    virtual ~eventbase() = default;
    // Always 0.
    virtual int set() = 0;
    // Always 0.
    int reset();
    // A copy of the handle, sharing ownership of the event.
    event_handle_t GetHandle() const { return m_handle; }

    eventbase(const eventbase&) = delete;
    eventbase& operator=(const eventbase&) = delete;

protected:
    eventbase() = default;
    // The new handle of an event, or an empty one with errno set.
    static event_handle_t CreateHandle(bool manualReset, bool initialState);
    // Makes the event of this object; a failure is logged and thrown as an
    // event_exception naming the constructing class.
    void ConstructHandle(bool manualReset, bool initialState, const char* context);

    event_handle_t m_handle;
};

class manualresetevent : public eventbase {
public:
    manualresetevent() : manualresetevent(false) {}
    explicit manualresetevent(bool initialState) { Construct(initialState); }

    // Creates the event and replaces the handle; throws event_exception when
    // the event cannot be created.
    void Construct(bool initialState);
    int set() override;
};

class autoresetevent : public eventbase {
public:
    autoresetevent() : autoresetevent(false) {}
    explicit autoresetevent(bool initialState) { Construct(initialState); }

    // Creates the event and replaces the handle; throws event_exception when
    // the event cannot be created.
    void Construct(bool initialState);
    int set() override;
};

// 0 when signalled, WAIT_TIMEOUT when the time ran out, WAIT_FAILED when the
// handle is empty or the last owner of its event; another error of the wait
// comes back unchanged. The handle is taken by value: a caller that keeps
// its own copy is never the last owner.
inline DWORD WaitForSingleEvent(event_handle_t handle, DWORD milliseconds) {
    if (!handle || handle.use_count() == 1) return WAIT_FAILED;
    const int rc = neosmart::WaitForEvent(handle.get(), detail::ToEventTimeout(milliseconds));
    if (rc == 0) return 0;
    if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
    return static_cast<DWORD>(rc);
}

// Waits for any (the index of the handle that ended the wait; ties go to the
// lowest index already signalled) or all (0) of count handles. An auto-reset
// event is consumed by the wait that reports it, and a wait for any consumes
// no other. WAIT_FAILED, before any event is polled, when a handle is empty,
// the last owner of its event, or named twice.
DWORD WaitForMultipleEvents(DWORD count, const event_handle_t* handles, bool waitAll,
                            DWORD milliseconds);

// The event of the alive marker: a name and a manual-reset event that is
// never set or waited on.
class NamedEvent_t {
public:
    // Owned and held.
    explicit NamedEvent_t(const utf_string& name);
    // Owned and held as the flag says.
    NamedEvent_t(bool owned, const utf_string& name);
    ~NamedEvent_t();

    NamedEvent_t(const NamedEvent_t&) = delete;
    NamedEvent_t& operator=(const NamedEvent_t&) = delete;

    utf_string GetName() const { return m_name; }
    bool IsOwned() const noexcept { return m_owned; }
    // Always 0.
    int Release() noexcept;

private:
    utf_string m_name;
    std::shared_ptr<manualresetevent> m_event;
    bool m_owned;
    bool m_held;
};

}  // namespace ywCore
