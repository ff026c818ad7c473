#pragma once
// Where the answers to the discovery program's own requests meet the
// events that wait for them. A wait registers its message id before the
// message is sent; answers to ids nobody awaits are dropped, so a late
// answer never fills the slot of the next wait.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/base/types.h"
#include "core/threading/ResetEvents.h"
#include "plugin-api/Message.h"

class ResponseWaiter {
public:
    // Registers the id: answers to it are kept from now on.
    void Expect(const utf_string& messageId);
    // Stops awaiting the id (its message could not be sent).
    void Forget(const utf_string& messageId);
    // Stores the answer for the awaited id its "ResponseTo" names.
    void NotifyResponseReceived(zv::agent::MessagePtr answer);
    // True when an answer to the (expected) id arrived within the time-out
    // with status ValidResponse; the id is no longer awaited afterwards. A
    // stop event, when given, ends the wait with false as soon as it is set
    // (an answer that is already there still counts).
    bool WaitForResponse(const utf_string& messageId, std::uint64_t timeoutSeconds,
                         ywCore::event_handle_t stopEvent = ywCore::event_handle_t());

private:
    struct Entry {
        bool answered = false;
        zv::agent::DeliveryStatus status = zv::agent::InternalError;
        // Set with the answer; waited on together with the stop event.
        std::shared_ptr<ywCore::manualresetevent> arrived =
            std::make_shared<ywCore::manualresetevent>();
    };

    std::mutex m_lock;
    // Keyed by the awaited message id, compared byte for byte.
    std::map<utf_string, Entry> m_awaited;
};
