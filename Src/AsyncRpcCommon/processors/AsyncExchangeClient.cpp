#include "AsyncRpcCommon/processors/AsyncExchangeClient.h"

#include <exception>

#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {
namespace AsyncExchangeClient {

void StatusEventDispatcher::AddStatusObserver(StatusEventObserver* observer,
                                              std::shared_ptr<void> owner) {
    std::lock_guard<std::mutex> lock(m_observersLock);
    m_observers.emplace_back(observer, std::move(owner));
}

void StatusEventDispatcher::NotifyStatusEvent(IAsyncExchangeClient* client, StatusEvent event) {
    // A copy, so that a listener may add listeners or the list may grow
    // from another thread while the listeners run.
    std::vector<Entry_t> observers;
    {
        std::lock_guard<std::mutex> lock(m_observersLock);
        observers = m_observers;
    }
    for (const Entry_t& entry : observers) {
        if (entry.first != nullptr) entry.first->OnStatusEvent(client, event);
    }
}

std::vector<StatusEventDispatcher::Entry_t> StatusEventDispatcher::TakeStatusObservers() {
    std::lock_guard<std::mutex> lock(m_observersLock);
    return std::exchange(m_observers, {});
}

}  // namespace AsyncExchangeClient

IAsyncExchangeClient::~IAsyncExchangeClient() {
    std::vector<Entry_t> observers = TakeStatusObservers();
    for (const Entry_t& entry : observers) {
        if (entry.first == nullptr) continue;
        try {
            entry.first->OnStatusEvent(this, AsyncExchangeClient::StatusEvent::Destroyed);
        } catch (const std::exception& e) {
            YW_LOG_ERROR << "status listener failed: " << e.what();
        } catch (...) {
            YW_LOG_ERROR << "status listener failed";
        }
    }
    // The owners go with the list, each reference once.
}

utf_string IAsyncExchangeClient::ping(long timeout, ywCore::event_handle_t event) {
    utf_string answer = call_ping_impl(timeout, std::move(event));
    NotifyStatusEvent(this, AsyncExchangeClient::StatusEvent::Connected);
    return answer;
}

}  // namespace ywAsyncRpcCommon
