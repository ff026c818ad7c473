#pragma once
// The logged, policy-driven front of the multi-handle wait: a caller builds
// a record on its stack, waits for some events or a time-out (woken early by
// a shutdown event) and acts on a four-way result instead of raw wait codes.
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ywCore {

struct WaitProvider {
    enum return_t {
        signalled = 0,  // a handle other than the shutdown handle; see signalledObject
        failed = 1,     // the wait failed (policy 0 only)
        shutdown = 2,   // the shutdown handle, placed last, was signalled (policy 0 or 1)
        timeout = 3,
    };
    enum throw_policy_t {
        throw_never = 0,
        throw_on_failure = 1,
        throw_on_failure_and_shutdown = 2,
    };

    // Waits for any of count handles. With lastIsShutdown the last handle is
    // the shutdown handle. Throws w32_exception as throwPolicy says: the raw
    // wait code on failure, 9 on shutdown.
    return_t Wait(DWORD count, event_handle_t* handles, DWORD timeoutMs, bool lastIsShutdown);
    // Sleeps the whole time without looking at any event.
    void SleepImpl(DWORD ms);

    // Written by Wait with the index of the signalled handle.
    DWORD signalledObject = 0;
    // The raw result of the last Wait; 0 after SleepImpl.
    DWORD waitCode = 0;
    // The caller's full function signature; must not be null.
    const utf_char* callerName = "";
    int throwPolicy = throw_never;
};

}  // namespace ywCore
