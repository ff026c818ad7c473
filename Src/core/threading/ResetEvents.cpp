#include "core/threading/ResetEvents.h"

#include <climits>
#include <system_error>
#include <vector>

#include "core/logging/logsite.h"

namespace ywCore {

event_handle_t eventbase::CreateHandle(bool manualReset, bool initialState) {
    neosmart::neosmart_event_t event = neosmart::CreateEvent(manualReset, initialState);
    if (!event) return event_handle_t();
    // Should the handle's own allocation throw, the deleter runs on the event.
    return event_handle_t(event, &neosmart::DestroyEvent);
}

int eventbase::reset() {
    neosmart::ResetEvent(m_handle.get());
    return 0;
}

void eventbase::ConstructHandle(bool manualReset, bool initialState, const char* context) {
    event_handle_t handle = CreateHandle(manualReset, initialState);
    if (!handle) {
        const int err = errno;
        YW_LOG_ERROR << "CreateEvent() failed, error [" << err << "], (0x" << std::hex << err
                     << std::dec << ") - " << std::system_category().message(err);
        throw event_exception(context, 9);
    }
    m_handle.swap(handle);
}

void manualresetevent::Construct(bool initialState) {
    ConstructHandle(true, initialState, "manualresetevent::Construct()");
}

int manualresetevent::set() {
    neosmart::SetEvent(m_handle.get());
    return 0;
}

void autoresetevent::Construct(bool initialState) {
    ConstructHandle(false, initialState, "autoresetevent::Construct()");
}

int autoresetevent::set() {
    neosmart::SetEvent(m_handle.get());
    return 0;
}

DWORD WaitForMultipleEvents(DWORD count, const event_handle_t* handles, bool waitAll,
                            DWORD milliseconds) {
    if (count > static_cast<DWORD>(INT_MAX) || (count != 0 && !handles)) return WAIT_FAILED;

    // Thread loops call this in tight cycles over a handful of handles: those
    // fit on the stack.
    constexpr DWORD kOnStack = 64;
    neosmart::neosmart_event_t onStack[kOnStack];
    std::vector<neosmart::neosmart_event_t> onHeap;
    neosmart::neosmart_event_t* events = onStack;
    if (count > kOnStack) {
        onHeap.resize(count);
        events = onHeap.data();
    }

    for (DWORD i = 0; i < count; ++i) {
        // The caller's entry as the last owner means that the event object is
        // gone: nobody could ever set it.
        if (!handles[i] || handles[i].use_count() == 1) return WAIT_FAILED;
        events[i] = handles[i].get();
    }

    int index = -1;
    const int rc = neosmart::WaitForMultipleEvents(events, static_cast<int>(count), waitAll,
                                                   detail::ToEventTimeout(milliseconds), index);
    if (rc == 0) return static_cast<DWORD>(index);
    if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
    return WAIT_FAILED;
}

NamedEvent_t::NamedEvent_t(const utf_string& name) : NamedEvent_t(true, name) {}

NamedEvent_t::NamedEvent_t(bool owned, const utf_string& name)
    : m_name(name),
      m_event(std::make_shared<manualresetevent>(false)),
      m_owned(owned),
      m_held(owned) {}

NamedEvent_t::~NamedEvent_t() {
    if (m_held) Release();
}

int NamedEvent_t::Release() noexcept {
    m_held = false;
    return 0;
}

}  // namespace ywCore
