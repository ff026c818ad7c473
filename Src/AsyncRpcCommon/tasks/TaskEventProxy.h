#pragma once
// The queue-processor listener of a task manager: forwards each of the five
// queue-processor events to a member function of its target.
//
// The queue processor calls its listeners from a copy of its listener set,
// without a lock, so a call may still arrive after RemoveEvent. Detach
// therefore cuts the target off and waits for the calls already inside it,
// after which the target may go away.
#include <utility>

#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/DetachableTarget.h"

namespace ywAsyncRpcCommon {

template <class T>
class TQueueProcessorEventProxy : public IQueueProcessorEvent {
public:
    using counter_t = ywCore::IEasyThread::counter_t;
    using SessionEvent_t = void (T::*)(QueueProcessor&, const utf_string&, const SessionResult_t&);
    using ClientEvent_t = void (T::*)(QueueProcessor&, const utf_string&, const ClientInfo_t&);
    using WakeupEvent_t = void (T::*)(QueueProcessor&, DWORD, counter_t);

    TQueueProcessorEventProxy(T* target, SessionEvent_t onSendComplete,
                              SessionEvent_t onReceiveComplete, ClientEvent_t onClientDisconnect,
                              ClientEvent_t onClientConnect, WakeupEvent_t onWakeup)
        : m_target(target),
          m_onSendComplete(onSendComplete),
          m_onReceiveComplete(onReceiveComplete),
          m_onClientDisconnect(onClientDisconnect),
          m_onClientConnect(onClientConnect),
          m_onWakeup(onWakeup) {}

    void OnSendComplete(QueueProcessor& processor, const utf_string& deviceId,
                        const SessionResult_t& result) override {
        Forward(m_onSendComplete, processor, deviceId, result);
    }
    void OnReceiveComplete(QueueProcessor& processor, const utf_string& deviceId,
                           const SessionResult_t& result) override {
        Forward(m_onReceiveComplete, processor, deviceId, result);
    }
    void OnClientDisconnect(QueueProcessor& processor, const utf_string& deviceId,
                            const ClientInfo_t& info) override {
        Forward(m_onClientDisconnect, processor, deviceId, info);
    }
    void OnClientConnect(QueueProcessor& processor, const utf_string& deviceId,
                         const ClientInfo_t& info) override {
        Forward(m_onClientConnect, processor, deviceId, info);
    }
    void OnWakeup(QueueProcessor& processor, DWORD waitResult, counter_t counter) override {
        Forward(m_onWakeup, processor, waitResult, counter);
    }

    // No call reaches the target after this returns. Calls made by the
    // calling thread itself (a target destroyed from inside one of its own
    // events) are not waited for.
    void Detach() { m_target.Detach(); }

private:
    template <class Member, class... Args>
    void Forward(Member member, Args&&... args) {
        m_target.Call([&](T& target) { (target.*member)(std::forward<Args>(args)...); });
    }

    DetachableTarget<T> m_target;
    const SessionEvent_t m_onSendComplete;
    const SessionEvent_t m_onReceiveComplete;
    const ClientEvent_t m_onClientDisconnect;
    const ClientEvent_t m_onClientConnect;
    const WakeupEvent_t m_onWakeup;
};

}  // namespace ywAsyncRpcCommon
