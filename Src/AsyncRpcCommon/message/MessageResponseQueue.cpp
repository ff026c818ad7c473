#include "AsyncRpcCommon/message/MessageResponseQueue.h"

#include <utility>

#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

constexpr DWORD kDuplicateKey = 76;

}  // namespace

void MessageResponseQueue::Add(const IWaitableEvent_ptr_t& event) {
    const utf_string key = event->GetMessageId();
    YW_LOG_VERBOSE << "key [" << key << "]";
    bool added = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        added = m_events.emplace(key, event).second;
    }
    if (!added) {
        const utf_string text = "key [" + key + "] already exists.";
        YW_LOG_WARN << text;
        throw w32_exception(text, kDuplicateKey);
    }
}

IWaitableEvent_ptr_t MessageResponseQueue::Get(const utf_string& key, bool remove) {
    IWaitableEvent_ptr_t event;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        const auto it = m_events.find(key);
        if (it != m_events.end()) {
            event = it->second;
            if (remove) m_events.erase(it);
        }
    }
    YW_LOG_VERBOSE << "key [" << key << "], remove flag [" << (remove ? 1 : 0) << "], found flag ["
                   << (event ? 1 : 0) << "]";
    return event;
}

IMessageResponseQueue::Post_t MessageResponseQueue::PostResponse(const utf_string& key) {
    Post_t result;
    if (const IWaitableEvent_ptr_t event = Get(key, false)) {
        result.process = event->Set();
        result.found = true;
    }
    YW_LOG_VERBOSE << "key [" << key << "], found flag [" << (result.found ? 1 : 0)
                   << "], process flag [" << result.process << "]";
    return result;
}

IMessageResponseQueue::Post_t MessageResponseQueue::PostResponse(const utf_string& key,
                                                                 const AgentMessage_t& response) {
    Post_t result;
    if (const IWaitableEvent_ptr_t event = Get(key, false)) {
        result.process = event->Set(response);
        result.found = true;
    }
    YW_LOG_VERBOSE << "key [" << key << "], found flag [" << (result.found ? 1 : 0)
                   << "], process flag [" << result.process
                   << "], response: " << response.ToString(false);
    return result;
}

WaitableEvent::WaitableEvent(const utf_string& messageId, std::uint32_t disposition,
                             Callback_t callback)
    : m_disposition(disposition), m_messageId(messageId), m_callback(std::move(callback)) {}

bool WaitableEvent::IsSet() const {
    return ywCore::WaitForSingleEvent(m_event.GetHandle(), 0) == 0;
}

AgentMessage_t WaitableEvent::GetResponse() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_response;
}

std::uint32_t WaitableEvent::Set() {
    Callback_t callback;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        callback = m_callback;
    }
    return Signal(callback);
}

std::uint32_t WaitableEvent::Set(const AgentMessage_t& response) {
    Callback_t callback;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_response = response;
        callback = m_callback;
    }
    return Signal(callback);
}

std::uint32_t WaitableEvent::Signal(const Callback_t& callback) {
    if (callback) callback(*this);
    m_event.set();
    return m_disposition;
}

WaitableEventCleaner_t::WaitableEventCleaner_t(const IMessageResponseQueue_ptr_t& queue,
                                               const IWaitableEvent_ptr_t& event, bool add)
    : m_queue(queue), m_event(event) {
    if (add && queue && event) queue->Add(event);
}

WaitableEventCleaner_t::~WaitableEventCleaner_t() {
    se_exception_initializer guard;
    try {
        if (!m_event) return;
        if (const IMessageResponseQueue_ptr_t queue = m_queue.lock()) {
            queue->Remove(m_event->GetMessageId());
        }
    }
    YW_GUARD_CATCH(guard)
}

}  // namespace ywAsyncRpcCommon
