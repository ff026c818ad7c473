#pragma once
// Waiting for the response to a message: the sender registers a waitable
// event under the request's "MessageId"; the router posts every incoming
// response under its "ResponseTo", which stores it in the event, runs the
// event's callback and wakes the waiter.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/base/types.h"
#include "core/text/lessiPred.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

class IWaitableEvent {
public:
    virtual ~IWaitableEvent() = default;
    // The key the event is registered under.
    virtual utf_string GetMessageId() const = 0;
    // The event to wait on; it is set by every post and never reset.
    virtual ywCore::eventbase& GetEvent() = 0;
    virtual bool IsSet() const = 0;
    // A copy of the last response posted; empty before the first post.
    virtual AgentMessage_t GetResponse() const = 0;
    // Signal without a response; returns the disposition.
    virtual std::uint32_t Set() = 0;
    // Stores the response, runs the callback, signals; returns the
    // disposition.
    virtual std::uint32_t Set(const AgentMessage_t& response) = 0;
};
using IWaitableEvent_ptr_t = std::shared_ptr<IWaitableEvent>;

class IMessageResponseQueue {
public:
    // The outcome of a post: whether an event was registered under the key,
    // and the disposition it returned (0 when none was found).
    struct Post_t {
        bool found = false;
        std::uint32_t process = 0;
    };

    virtual ~IMessageResponseQueue() = default;
    virtual void Add(const IWaitableEvent_ptr_t& event) = 0;
    virtual IWaitableEvent_ptr_t Remove(const utf_string& key) = 0;
    virtual Post_t PostResponse(const utf_string& key) = 0;
    virtual Post_t PostResponse(const utf_string& key, const AgentMessage_t& response) = 0;
    virtual IWaitableEvent_ptr_t Get(const utf_string& key, bool remove) = 0;
};
using IMessageResponseQueue_ptr_t = std::shared_ptr<IMessageResponseQueue>;

// The one response queue of a process. Keys compare without regard to case.
class MessageResponseQueue : public IMessageResponseQueue {
public:
    // Duplicate keys (in any letter case) throw w32_exception 76.
    void Add(const IWaitableEvent_ptr_t& event) override;
    IWaitableEvent_ptr_t Remove(const utf_string& key) override { return Get(key, true); }
    // The entry stays registered; the event is set outside the queue's lock.
    Post_t PostResponse(const utf_string& key) override;
    Post_t PostResponse(const utf_string& key, const AgentMessage_t& response) override;
    IWaitableEvent_ptr_t Get(const utf_string& key, bool remove) override;

private:
    std::recursive_mutex m_lock;
    std::map<utf_string, IWaitableEvent_ptr_t, zv::string::lessiPred> m_events;
};

// The disposition that tells the router a waiter consumed the response.
constexpr std::uint32_t kResponseConsumed = 1;

class WaitableEvent : public IWaitableEvent {
public:
    // Runs on the posting thread, after the response is stored and before
    // the event is set; it may call GetResponse.
    using Callback_t = std::function<void(IWaitableEvent&)>;

    WaitableEvent(const utf_string& messageId, std::uint32_t disposition, Callback_t callback);
    ~WaitableEvent() override = default;

    utf_string GetMessageId() const override { return m_messageId; }
    ywCore::eventbase& GetEvent() override { return m_event; }
    bool IsSet() const override;
    AgentMessage_t GetResponse() const override;
    std::uint32_t Set() override;
    std::uint32_t Set(const AgentMessage_t& response) override;

private:
    std::uint32_t Signal(const Callback_t& callback);

    const std::uint32_t m_disposition;
    ywCore::manualresetevent m_event{false};
    mutable std::recursive_mutex m_lock;
    const utf_string m_messageId;
    AgentMessage_t m_response;
    Callback_t m_callback;
};

// Keeps an event registered for as long as it lives. Created with add true
// it registers the event (a duplicate key throws from the constructor); in
// any case its destructor removes the event's id from the queue, unless the
// queue is gone.
class WaitableEventCleaner_t {
public:
    WaitableEventCleaner_t(const IMessageResponseQueue_ptr_t& queue,
                           const IWaitableEvent_ptr_t& event, bool add);
    ~WaitableEventCleaner_t();

    WaitableEventCleaner_t(const WaitableEventCleaner_t&) = delete;
    WaitableEventCleaner_t& operator=(const WaitableEventCleaner_t&) = delete;

private:
    std::weak_ptr<IMessageResponseQueue> m_queue;
    IWaitableEvent_ptr_t m_event;
};

}  // namespace ywAsyncRpcCommon
