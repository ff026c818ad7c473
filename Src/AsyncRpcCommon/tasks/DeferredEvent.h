#pragma once
// An event made only when somebody first needs it: most scheduled send tasks
// finish without anybody waiting for them, so they never pay for an event.
// The lock guards only the making and the look-up; setting, resetting and
// waiting happen on the shared handle, outside the lock.
#include <memory>
#include <mutex>

#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

template <class Event>
class DeferredEvent {
public:
    DeferredEvent() = default;
    DeferredEvent(const DeferredEvent&) = delete;
    DeferredEvent& operator=(const DeferredEvent&) = delete;

    // The event's handle, which shares ownership of it; makes the event (not
    // signalled) when there is none yet.
    ywCore::event_handle_t GetHandle() { return Obtain(); }

    // Makes the event when there is none, then signals it.
    void Set() { neosmart::SetEvent(Obtain().get()); }

    // Clears the event when it exists; one that does not exist yet will be
    // made not signalled anyway. False when there was no event.
    bool Reset() {
        ywCore::event_handle_t handle;
        {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            if (!m_event) return false;
            handle = m_event->GetHandle();
        }
        neosmart::ResetEvent(handle.get());
        return true;
    }

    // Whether the event has been made.
    bool IsCreated() {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        return static_cast<bool>(m_event);
    }

private:
    ywCore::event_handle_t Obtain() {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (!m_event) m_event = std::make_unique<Event>(false);
        return m_event->GetHandle();
    }

    std::recursive_mutex m_lock;
    std::unique_ptr<Event> m_event;
};

}  // namespace ywAsyncRpcCommon
